/*
 * Chooses how KELTO_ATOMIC_API marks declarations: empty when static, otherwise export or import.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_ATOMIC_STATIC)
#define KELTO_ATOMIC_API
#elif defined(KELTO_ATOMIC_BUILDING)
#define KELTO_ATOMIC_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_ATOMIC_API KELTO_SYMBOL_IMPORT
#endif

/*
 * Marks declarations for export while building, import otherwise; KELTO_CONTAINER_STATIC, tested
 * first, overrides both with nothing.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_CONTAINER_STATIC)
#define KELTO_CONTAINER_API
#elif defined(KELTO_CONTAINER_BUILDING)
#define KELTO_CONTAINER_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_CONTAINER_API KELTO_SYMBOL_IMPORT
#endif

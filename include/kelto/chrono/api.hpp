/*
 * Chooses how KELTO_CHRONO_API marks declarations: empty when static, otherwise export or import.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_CHRONO_STATIC)
#define KELTO_CHRONO_API
#elif defined(KELTO_CHRONO_BUILDING)
#define KELTO_CHRONO_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_CHRONO_API KELTO_SYMBOL_IMPORT
#endif

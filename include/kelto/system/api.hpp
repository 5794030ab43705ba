/*
 * Selects the linkage mark; static wins over building, and plain users import.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_SYSTEM_STATIC)
#define KELTO_SYSTEM_API
#elif defined(KELTO_SYSTEM_BUILDING)
#define KELTO_SYSTEM_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_SYSTEM_API KELTO_SYMBOL_IMPORT
#endif

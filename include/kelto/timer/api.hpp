/*
 * Marks timer functions as exported or imported; a static build leaves them unmarked.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_TIMER_STATIC)
#define KELTO_TIMER_API
#elif defined(KELTO_TIMER_BUILDING)
#define KELTO_TIMER_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_TIMER_API KELTO_SYMBOL_IMPORT
#endif

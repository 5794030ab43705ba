#pragma once

#include "kelto/detail/export.hpp"

// kelto_stacktrace_basic and kelto_stacktrace_noop build the same interface; either defines
// KELTO_STACKTRACE_BUILDING while it is compiled.
#if defined(KELTO_STACKTRACE_STATIC)
#define KELTO_STACKTRACE_API
#elif defined(KELTO_STACKTRACE_BUILDING)
#define KELTO_STACKTRACE_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_STACKTRACE_API KELTO_SYMBOL_IMPORT
#endif

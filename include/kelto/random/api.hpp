/*
 * Chooses how the random library's symbols are marked; KELTO_RANDOM_STATIC wins over
 * KELTO_RANDOM_BUILDING.
 */
#pragma once

#include "kelto/detail/export.hpp"

#if defined(KELTO_RANDOM_STATIC)
#define KELTO_RANDOM_API
#elif defined(KELTO_RANDOM_BUILDING)
#define KELTO_RANDOM_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_RANDOM_API KELTO_SYMBOL_IMPORT
#endif

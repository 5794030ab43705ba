// Symbol visibility for the collection's shared libraries. Each library's api.hpp builds its own
// KELTO_<LIBRARY>_API from these: exported while the library itself is built, imported by users,
// and empty when a test links the library's objects statically (KELTO_<LIBRARY>_STATIC).
#pragma once

#if defined(_WIN32)
#define KELTO_SYMBOL_EXPORT __declspec(dllexport)
#define KELTO_SYMBOL_IMPORT __declspec(dllimport)
// Type information is compared by name on this target; nothing to mark.
#define KELTO_SYMBOL_VISIBLE
#else
#define KELTO_SYMBOL_EXPORT __attribute__((visibility("default")))
#define KELTO_SYMBOL_IMPORT __attribute__((visibility("default")))
// Exception types thrown across library boundaries need one visible type identity.
#define KELTO_SYMBOL_VISIBLE __attribute__((visibility("default")))
#endif

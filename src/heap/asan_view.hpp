// What AddressSanitizer is told about the heap's memory, in builds that define KELTO_HEAP_ASAN
// (the heap's own sources are then compiled without the sanitizer's checks, so that they may walk
// tags and bins freely). Memory from the system starts hidden; a block handed out is shown for
// exactly its usable size; a chunk that becomes free is hidden again, tag included, and a region
// is shown before it goes back to the system. A program that reads or writes a freed block, or
// past the usable end of a live one (into the next chunk's tag), is then stopped by the
// sanitizer. In every other build these calls compile to nothing.
#pragma once

#include <cstddef>

#include "heap/heap.hpp"

#if defined(KELTO_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kelto::container::detail {

#if defined(KELTO_HEAP_ASAN)
inline void hide_bytes(const void* p, std::size_t n) noexcept { __asan_poison_memory_region(p, n); }
inline void show_bytes(const void* p, std::size_t n) noexcept {
  __asan_unpoison_memory_region(p, n);
}
#else
inline void hide_bytes(const void*, std::size_t) noexcept {}
inline void show_bytes(const void*, std::size_t) noexcept {}
#endif

// A live chunk's usable space.
inline void show_block(chunk* c) noexcept { show_bytes(c->block(), c->usable()); }
// A chunk of `size` bytes at p that is free or becomes part of a free chunk: its size word and
// everything up to the end of the space its block had.
inline void hide_free_chunk(chunk* p, std::size_t size) noexcept {
  hide_bytes(&p->size_flags, size);
}

}  // namespace kelto::container::detail

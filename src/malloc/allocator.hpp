// The process allocator over the heap: the operations the C and C++ allocation functions are made
// of. None of them sets errno or throws; failures return null.
#pragma once

#include <cstddef>

#include "common/compiler.hpp"
#include "heap/heap.hpp"
#include "malloc/page_map.hpp"
#include "malloc/small_spans.hpp"
#include "malloc/thread_cache.hpp"

namespace kelto::malloc_impl {

// The paths of allocate and deallocate past the calling thread's spans: a first span for a thread
// that has none, a heap chunk, a large block, a block of the allocator that came before.
void* allocate_uncached(std::size_t bytes) noexcept;
void release_uncached(void* block) noexcept;

// A block of at least `bytes` usable bytes aligned to 16, or null.
inline void* allocate(std::size_t bytes) noexcept {
  thread_cache* c = current_cache;
  if (KELTO_LIKELY(c != nullptr && bytes <= largest_span_request)) {
    const unsigned k = span_class_of(bytes);
    if (void* m = span_pop(c->spans, k)) return m;
    if (void* m = span_refill(c->spans, c, k)) return m;
  }
  return allocate_uncached(bytes);
}
// A block of at least `bytes` bytes aligned to `alignment` (a power of two), or null.
void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept;
// count * size zero bytes; null when the product overflows or no block can be had.
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
// `block` (not null) resized to `bytes` (not 0): the same block when it could be resized where it
// lies, else a new block holding the old contents, the old block released. Null on failure, the
// block then untouched.
void* reallocate(void* block, std::size_t bytes) noexcept;
// Releases a block of the heap, or hands a block of the allocator that came before this one back
// to it. Null does nothing.
inline void deallocate(void* block) noexcept {
  if (KELTO_LIKELY(kind_of(block) == block_kind::span_block)) {
    span* s = span_of(block);
    thread_cache* c = current_cache;
    if (KELTO_LIKELY(compiler::atomic_load(&s->owner, std::memory_order_relaxed) == c &&
                     c != nullptr))
      span_free(c->spans, s, block);
    else
      span_free_remote(s, block);
    return;
  }
  release_uncached(block);
}
// Usable bytes of a live block; 0 for null.
std::size_t usable_size(const void* block) noexcept;
// Gives the memory the allocator can spare back to the system, keeping `pad` bytes at the heap's
// top; true when something was given back.
bool trim(std::size_t pad) noexcept;
// The system's page size.
std::size_t page_size() noexcept;

}  // namespace kelto::malloc_impl

// Spans of blocks above 4096 bytes and up to 8192 that no thread owns. A thread-owned span keeps
// the blocks other threads free on its remote list until its owner allocates again; for blocks
// this large, whose spans hold fourteen at most, that strands memory behind every thread that
// allocated and then went idle (a producer, a main thread waiting for its workers). Here a freed
// block goes to the cache of the thread that frees it, which serves that thread's next requests
// of the class; caches hold a few blocks per class and move them to and from the class's spans
// in batches, under the class's lock.
//
//   allocate(4096 < n <= 8192) -> pop the thread's cache of the class
//     shared_refill             class lock: half a cache of blocks from the class's spans
//                               (free lists, then untouched blocks, then a new span)
//   free(block of a shared span) -> push on the freeing thread's cache
//     full cache                class lock: half of it back to the spans; an emptied span is
//                               given back unless it is the class's last
//
// A free block carries its span's free mark wherever it waits; handing a block out clears it.
#pragma once

#include <cstdint>

#include "malloc/small_spans.hpp"

namespace kelto::malloc_impl {

// A thread's cached blocks of each shared class, linked through their first word.
struct shared_blocks {
  void* head[shared_span_classes];
  std::uint32_t count[shared_span_classes];
};

// Blocks of one class a thread's cache holds at most: 64 KiB of them.
constexpr std::uint32_t shared_cache_capacity(unsigned k) noexcept {
  return static_cast<std::uint32_t>(65536 / span_block_size(k));
}

// A block of shared class k for cache c (null: a thread without a cache); null when the system
// has no memory for a span.
void* shared_allocate(thread_cache* c, unsigned k) noexcept;
// A block of shared span s, checked by span_block_problem: a double free ends the process.
void shared_free(span* s, void* block) noexcept;
// Every block of the cache back to its span (a thread's end).
void shared_return_all(shared_blocks& b) noexcept;
// The calling thread's blocks back, and the classes' empty spans given back (malloc_trim): true
// when a span was given back.
bool shared_trim(shared_blocks* b) noexcept;
// The classes' locks, held over fork(); in the child, with them held, the blocks of a cache whose
// thread did not come along go back to their spans.
void shared_lock_all() noexcept;
void shared_unlock_all() noexcept;
void shared_return_all_locked(shared_blocks& b) noexcept;
// Walks the classes' spans: null when sound, else what is wrong, and where.
const char* check_shared_spans(const void** where) noexcept;

}  // namespace kelto::malloc_impl

// The calling thread's cache: its spans of small blocks (small_spans.hpp) and the blocks of the
// shared classes it freed (shared_spans.hpp). A thread gets one with
// its first small request after the library started; it goes when the thread ends (a pthread
// key's destructor abandons its spans) or, in the child of fork(), when the thread did not come
// along.
#pragma once

#include "malloc/shared_spans.hpp"
#include "malloc/small_spans.hpp"

namespace kelto::malloc_impl {

struct thread_cache {
  thread_spans spans;
  shared_blocks shared;
  // Every live cache is on one list, changed under the heap lock.
  thread_cache* prev;
  thread_cache* next;
};

// The calling thread's cache: null until the thread's first small request after the library
// started, and again once the thread has ended.
extern __thread thread_cache* current_cache __attribute__((tls_model("initial-exec")));

// Gives the calling thread a cache when it can have one; null otherwise.
thread_cache* cache_for_this_thread() noexcept;
// Creates the key whose destructor retires a thread's cache at its end; caches start after it.
void start_thread_caches() noexcept;
// The empty spans of the calling thread and the empty abandoned and kept ones back to the system
// (on malloc_trim): true when a span was unmapped.
bool drain_this_thread() noexcept;
// In the child of fork(), with the heap lock held and the orphans' spans abandoned: the caches of
// the threads that did not come along are freed.
void drain_orphans_locked() noexcept;

}  // namespace kelto::malloc_impl

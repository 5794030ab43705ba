// Per-thread caches of small blocks in front of the heap. A cached block stays an in-use chunk of
// the heap (the heap check and every heap operation see it as allocated); the cache only keeps it
// on a list of its size class, linked through its first word. Malloc pops and free pushes without
// any lock or atomic read-modify-write; a list that runs empty is refilled, and one that is full
// is halved, under one acquisition of the heap lock. A block may be freed by any thread: it goes
// into that thread's cache, whatever thread it came from.
//
// The lists are changed only by their thread, except when that thread no longer exists: at its
// end (the pthread key's destructor drains its cache) and in a child of fork(), which drains the
// caches of the parent's other threads. Their pushes store the link before the head, so a fork at
// any moment leaves whole lists behind; a block caught between list and caller stays allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/heap.hpp"
#include "malloc/small_spans.hpp"

namespace kelto::malloc_impl {

// Classes of chunk sizes 32, 48, ... 4080: requests of up to 4072 bytes.
inline constexpr unsigned cache_classes = 254;
inline constexpr std::size_t largest_cached_chunk = 32 + 16 * (cache_classes - 1);
inline constexpr std::size_t largest_cached_request = largest_cached_chunk - 8;
// What one thread may hold in all its classes; above it every class is halved.
inline constexpr std::size_t cache_byte_limit = 256 * 1024;

constexpr unsigned class_of_chunk(std::size_t size) noexcept {
  return static_cast<unsigned>(size >> 4) - 2;
}
constexpr std::size_t class_chunk_size(unsigned k) noexcept { return std::size_t{k + 2} << 4; }
// Blocks a class holds at most: 16 KiB of them, at least 16 and at most 256 (a table, so that the
// fast path does not divide).
struct class_limit_table {
  std::uint32_t blocks[cache_classes];
  constexpr class_limit_table() noexcept : blocks{} {
    for (unsigned k = 0; k < cache_classes; ++k) {
      const std::size_t n = 16384 / class_chunk_size(k);
      blocks[k] = static_cast<std::uint32_t>(n > 256 ? 256 : n < 16 ? 16 : n);
    }
  }
};
inline constexpr class_limit_table class_limits{};
constexpr std::uint32_t class_limit(unsigned k) noexcept { return class_limits.blocks[k]; }

struct thread_cache {
  thread_spans spans;  // requests of up to largest_span_request bytes
  void* head[cache_classes];
  std::uint32_t count[cache_classes];
  std::size_t bytes;  // chunk bytes on all lists
  // Every live cache is on one list, changed under the heap lock.
  thread_cache* prev;
  thread_cache* next;
};

// The calling thread's cache: null until the thread's first small request after the library
// started, and again once the thread has ended (its cache drained).
extern __thread thread_cache* current_cache __attribute__((tls_model("initial-exec")));

// ---- slow paths (thread_cache.cpp)

// A block of class k from the heap, with the list refilled; null when the heap has none.
void* cache_refill(thread_cache* c, unsigned k) noexcept;
// Pushes a block whose class is full or that may already be on the list (which ends the process).
void cache_push_slow(thread_cache* c, void* block, std::size_t size) noexcept;
// Gives the calling thread a cache when it can have one; null otherwise.
thread_cache* cache_for_this_thread() noexcept;
// Creates the key whose destructor drains a thread's cache at its end; caches start after it.
void start_thread_caches() noexcept;
// Every block of the calling thread's cache back to the heap, with its empty spans and the empty
// abandoned ones (before the heap check, and on malloc_trim).
void drain_this_thread() noexcept;
// In the child of fork(), with the heap lock held: the caches of the threads that did not come
// along go back to the heap.
void drain_orphans_locked() noexcept;

// ---- fast paths

inline void* cache_pop(thread_cache* c, unsigned k) noexcept {
  void** b = static_cast<void**>(c->head[k]);
  if (__builtin_expect(b == nullptr, 0)) return nullptr;
  __atomic_store_n(&c->head[k], b[0], __ATOMIC_RELAXED);
  b[1] = nullptr;  // the mark of a cached block
  --c->count[k];
  c->bytes -= class_chunk_size(k);
  return b;
}

// Puts the chunk of `size` bytes (at most largest_cached_chunk) on the calling thread's list. A
// cached block carries its cache's address in its second word: a block that shows it again may be
// a double free, which the slow path looks for.
inline void cache_push(thread_cache* c, void* block, std::size_t size) noexcept {
  const unsigned k = class_of_chunk(size);
  void** b = static_cast<void**>(block);
  if (__builtin_expect(
          c->count[k] >= class_limit(k) || b[1] == c || c->bytes + size > cache_byte_limit, 0)) {
    cache_push_slow(c, block, size);
    return;
  }
  b[0] = c->head[k];
  b[1] = c;
  __atomic_store_n(&c->head[k], block, __ATOMIC_RELEASE);
  ++c->count[k];
  c->bytes += size;
}

}  // namespace kelto::malloc_impl

// The process allocator over the heap of the allocation core: accounting of directly mapped
// blocks for the heap check, blocks of the allocator that came before this one, fork safety and
// the heap check at exit.
#include "malloc/allocator.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container/heap.hpp"
#include "container/heap_inspector.hpp"
#include "kelto/container/vemalloc.hpp"
#include "malloc/page_map.hpp"
#include "platform/thread.hpp"

namespace kelto::malloc_impl {
namespace {

using container::detail::chunk;
using container::detail::heap;

// Chunk bytes of the live directly mapped blocks, which the heap walk cannot see. Changed only
// while the heap lock is held, in the same critical section as the heap's in-use counter.
std::uint64_t direct_bytes = 0;
// Aligned allocations whose block is in the heap's count but not yet in direct_bytes.
std::uint32_t aligned_in_flight = 0;
// Set from KELTO_MALLOC_CHECK when the library starts.
bool check_at_exit = false;

// The process allocator's own heap: the allocation core over the backend that keeps the page map.
heap malloc_heap{page_map_backend};

// ---------------------------------------------------------------------------------------------
// Blocks of the allocator that served the process before this one took over (the C library's),
// recognised by the page map, go back to that allocator's own functions.

template <typename F>
F previous(const char* name, F* cache) noexcept {
  F f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (!f) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(cache, f, __ATOMIC_RELEASE);
  }
  return f;
}

using free_function = void (*)(void*);
using usable_function = std::size_t (*)(void*);
free_function previous_free_cache = nullptr;
usable_function previous_usable_cache = nullptr;

void foreign_free(void* block) noexcept {
  // Without an allocator before this one the block cannot be returned anywhere; it stays.
  if (free_function f = previous("free", &previous_free_cache)) f(block);
}

std::size_t foreign_usable_size(const void* block) noexcept {
  usable_function f = previous("malloc_usable_size", &previous_usable_cache);
  return f ? f(const_cast<void*>(block)) : 0;
}

// ---------------------------------------------------------------------------------------------
// Heap operations; each takes and releases the heap lock.

void release_owned(void* block) noexcept {
  heap& h = malloc_heap;
  h.lock();
  const chunk* p = chunk::of(block);
  if (__builtin_expect(p->is_direct(), 0)) direct_bytes -= p->size();
  h.free_locked(block);
  h.unlock();
}

// Resizes a block of the heap where it lies, with the heap's in-place commands: true when the
// block then holds `bytes`. A smaller size cuts the end of the block off (when a chunk can be made
// of it); a larger one grows the block into the free memory after it (a free chunk, the spare or
// the top). A directly mapped block is never resized: it is kept for a size that still uses at
// least half of it, and otherwise moved, which gives its mapping back.
bool resize_in_place(void* block, std::size_t bytes) noexcept {
  heap& h = malloc_heap;
  const chunk* c = chunk::of(block);
  const std::size_t usable = c->usable();
  if (c->is_direct()) return bytes <= usable && bytes >= usable / 2;
  h.lock();
  const bool done = bytes <= usable ? h.shrink_locked(block, bytes) : h.grow_locked(block, bytes);
  h.unlock();
  return done;
}

// ---------------------------------------------------------------------------------------------
// fork(): the child gets the heap in a consistent state and both locks free. The heap lock is
// taken after the global lock, the order in which no path of the heap nests them the other way.

void before_fork() noexcept {
  heap& h = malloc_heap;
  h.global_sync_lock();
  h.lock();
}

void after_fork_in_parent() noexcept {
  heap& h = malloc_heap;
  h.unlock();
  h.global_sync_unlock();
}

void after_fork_in_child() noexcept {
  after_fork_in_parent();
  // A thread of the parent between an aligned allocation and its accounting does not exist in
  // the child: the child cannot know that block's size, so it does not check its heap at exit.
  if (__atomic_load_n(&aligned_in_flight, __ATOMIC_RELAXED) != 0) {
    aligned_in_flight = 0;
    check_at_exit = false;
  }
}

// ---------------------------------------------------------------------------------------------
// The heap check at exit (KELTO_MALLOC_CHECK set to anything but "" or "0").

void report(const char* text) noexcept {
  std::fwrite(text, 1, std::strlen(text), stderr);
  std::fflush(stderr);
}

void check_heap() noexcept {
  heap& h = malloc_heap;
  // Other threads may still run: wait until no aligned allocation is between its allocation and
  // its accounting, then hold the heap lock for the whole walk.
  for (;;) {
    h.lock();
    if (__atomic_load_n(&aligned_in_flight, __ATOMIC_ACQUIRE) == 0) break;
    h.unlock();
    platform::sleep_ms(1);
  }
  const container::detail::check_result result = h.check(direct_bytes);
  const container::detail::heap_snapshot state = container::detail::heap_inspector::snapshot(h);
  const std::size_t segments = state.segment_count;
  const unsigned long long in_use = state.in_use;
  const unsigned long long footprint = state.footprint;
  const unsigned long long peak = state.peak_footprint;
  h.unlock();
  char line[256];
  if (!result) {
    std::snprintf(line, sizeof line, "kelto_malloc: heap check failed: %s at %p\n", result.problem,
                  result.where);
    report(line);
    std::abort();
  }
  std::snprintf(line, sizeof line,
                "kelto_malloc: heap check passed: %llu bytes in use, %zu segments, footprint %llu "
                "bytes (peak %llu)\n",
                in_use, segments, footprint, peak);
  report(line);
}

__attribute__((constructor)) void start() noexcept {
  // Found now rather than on the first foreign block, which may come at an awkward moment.
  previous("free", &previous_free_cache);
  previous("malloc_usable_size", &previous_usable_cache);
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  const char* check = std::getenv("KELTO_MALLOC_CHECK");
  check_at_exit = check && *check && std::strcmp(check, "0") != 0;
}

__attribute__((destructor)) void finish() noexcept {
  if (check_at_exit) check_heap();
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
  heap& h = malloc_heap;
  h.ensure_initialized();
  h.lock();
  void* m = h.allocate_locked(bytes);
  if (__builtin_expect(m != nullptr, 1)) {
    const chunk* p = chunk::of(m);
    if (__builtin_expect(p->is_direct(), 0)) direct_bytes += p->size();
  }
  h.unlock();
  return m;
}

void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment <= container::detail::chunk_alignment) return allocate(bytes);
  heap& h = malloc_heap;
  __atomic_fetch_add(&aligned_in_flight, 1u, __ATOMIC_ACQ_REL);
  void* m = h.memalign(bytes, alignment);
  if (m && chunk::of(m)->is_direct()) {
    h.lock();
    direct_bytes += chunk::of(m)->size();
    __atomic_fetch_sub(&aligned_in_flight, 1u, __ATOMIC_ACQ_REL);
    h.unlock();
  } else {
    __atomic_fetch_sub(&aligned_in_flight, 1u, __ATOMIC_ACQ_REL);
  }
  return m;
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  void* m = allocate(bytes);
  // A directly mapped block is fresh memory from the system, which is zero.
  if (m && !chunk::of(m)->is_direct()) std::memset(m, 0, bytes);
  return m;
}

void* reallocate(void* block, std::size_t bytes) noexcept {
  if (!heap_owns(block)) {
    void* fresh = allocate(bytes);
    if (!fresh) return nullptr;
    const std::size_t old = foreign_usable_size(block);
    std::memcpy(fresh, block, old < bytes ? old : bytes);
    foreign_free(block);
    return fresh;
  }
  if (bytes >= container::detail::request_limit) return nullptr;
  if (resize_in_place(block, bytes)) return block;
  const std::size_t old = chunk::of(block)->usable();
  // A block that keeps growing and gets a mapping of its own is given half as much again: the
  // room costs address space only (untouched pages of a mapping take no memory) and lets the next
  // growths stay where the block lies instead of copying it each time.
  void* fresh = nullptr;
  if (bytes > old && bytes >= malloc_heap.direct_map_threshold() &&
      bytes < container::detail::request_limit / 2)
    fresh = allocate(bytes + bytes / 2);
  if (!fresh) fresh = allocate(bytes);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old < bytes ? old : bytes);
  release_owned(block);
  return fresh;
}

void deallocate(void* block) noexcept {
  if (!block) return;
  if (__builtin_expect(heap_owns(block), 1))
    release_owned(block);
  else
    foreign_free(block);
}

std::size_t usable_size(const void* block) noexcept {
  if (!block) return 0;
  if (!heap_owns(block)) return foreign_usable_size(block);
  return chunk::of(block)->usable();
}

std::size_t page_size() noexcept {
  malloc_heap.ensure_initialized();
  return malloc_heap.page_size();
}

}  // namespace kelto::malloc_impl

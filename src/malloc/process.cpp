// The process around the allocator: its start, fork() and the heap check at exit.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/compiler.hpp"
#include "heap/heap_inspector.hpp"
#include "malloc/fork_points.hpp"
#include "malloc/front.hpp"
#include "malloc/large_blocks.hpp"
#include "malloc/thread_cache.hpp"
#include "platform/thread.hpp"

// This library's handle for the C library's lists of handlers, which it keys by module.
extern "C" void* __dso_handle;

namespace kelto::malloc_impl {

std::uint32_t forks_pending = 0;

fork_point_function fork_point_hook = nullptr;

void wait_for_forks() noexcept {
  while (compiler::atomic_load(&forks_pending, std::memory_order_acquire) != 0)
    platform::yield_processor();
}

namespace {

using container::detail::heap;

// Set from KELTO_MALLOC_CHECK when the library starts.
bool check_at_exit = false;

// ---------------------------------------------------------------------------------------------
// fork(): the child gets the heap and the kept mappings in a consistent state and their locks
// free. The heap is initialised before the fork, so that no thread can be inside the heap's
// global lock then.

void before_fork() noexcept {
  heap& h = malloc_heap;
  h.ensure_initialized();
  compiler::atomic_fetch_add(&forks_pending, 1u, std::memory_order_acq_rel);
  shared_lock_all();
  spans_lock();
  h.lock();
  kept_mappings_lock();
}

void after_fork_in_parent() noexcept {
  kept_mappings_unlock();
  malloc_heap.unlock();
  spans_unlock();
  shared_unlock_all();
  compiler::atomic_fetch_sub(&forks_pending, 1u, std::memory_order_acq_rel);
}

void after_fork_in_child() noexcept {
  // Only this thread exists in the child: the caches of the others come back to the heap, their
  // blocks of the shared classes to their spans, and their spans wait for a thread to adopt them.
  abandon_orphan_spans_locked(current_cache);
  drain_orphans_locked();
  kept_mappings_unlock();
  malloc_heap.unlock();
  spans_unlock();
  shared_unlock_all();
  compiler::atomic_store(&forks_pending, 0u, std::memory_order_release);
}

// 0: not yet, 1: being registered, 2: registered.
std::uint32_t fork_handlers_state = 0;

}  // namespace

// fork() runs the prepare handlers last registered first, and the others' may need a thread that
// is inside malloc to go on (a lock it holds while it allocates). The allocator's must therefore
// run last: they are registered before any other, at the first registration of the process.
register_atfork_function next_register_atfork() noexcept {
  static register_atfork_function next = nullptr;
  register_atfork_function f = compiler::atomic_load(&next, std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<register_atfork_function>(dlsym(RTLD_NEXT, "__register_atfork"));
    compiler::atomic_store(&next, f, std::memory_order_release);
  }
  return f;
}

void register_fork_handlers() noexcept {
  std::uint32_t expected = 0;
  if (compiler::atomic_compare_exchange(&fork_handlers_state, &expected, 1u,
                                        std::memory_order_acq_rel, std::memory_order_acquire)) {
    register_atfork_function next = next_register_atfork();
    if (next) next(before_fork, after_fork_in_parent, after_fork_in_child, &__dso_handle);
    compiler::atomic_store(&fork_handlers_state, 2u, std::memory_order_release);
    // A C library without that function keeps the handlers in pthread_atfork itself.
    if (!next) pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return;
  }
  // Another thread registers them: the caller's handlers must come after.
  while (compiler::atomic_load(&fork_handlers_state, std::memory_order_acquire) != 2)
    platform::yield_processor();
}

namespace {

// ---------------------------------------------------------------------------------------------
// The heap check at exit (KELTO_MALLOC_CHECK set to anything but "" or "0").

void report(const char* text) noexcept {
  std::fwrite(text, 1, std::strlen(text), stderr);
  std::fflush(stderr);
}

void check_heap() noexcept {
  heap& h = malloc_heap;
  // Large blocks and spans are no part of the heap: its walk and its in-use count agree by
  // themselves. Other threads may still run; the heap lock is held for the walk, the lock of the
  // span lists for the walk of the abandoned spans, and this thread's spans are its own.
  lock_heap();
  container::detail::check_result result = h.check();
  const container::detail::heap_snapshot state = container::detail::heap_inspector::snapshot(h);
  unlock_heap();
  const std::size_t segments = state.segment_count;
  const unsigned long long in_use = state.in_use;
  const unsigned long long footprint = state.footprint;
  const unsigned long long peak = state.peak_footprint;
  if (result) {
    const void* where = nullptr;
    const char* problem = check_spans(current_cache, &where);
    if (!problem) problem = check_shared_spans(&where);
    if (problem) result = container::detail::check_result{problem, where};
  }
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

KELTO_RUN_AT_LOAD void start() noexcept {
  // Found now rather than on the first foreign block, which may come at an awkward moment.
  find_previous_allocator();
  malloc_heap.ensure_initialized();
  register_fork_handlers();
  start_thread_caches();
  const char* check = std::getenv("KELTO_MALLOC_CHECK");
  check_at_exit = check && *check && std::strcmp(check, "0") != 0;
}

KELTO_RUN_AT_UNLOAD void finish() noexcept {
  if (check_at_exit) check_heap();
}

}  // namespace
}  // namespace kelto::malloc_impl

// The state the parts of the process allocator share: its heap and the way every part takes the
// heap lock. fork() announces itself before it takes the lock, and allocating threads let it pass:
// the lock is an exchange, and a thread that keeps taking and giving it back would otherwise win
// it again and again against the fork handler that yields between its attempts.
#pragma once

#include <cstdint>

#include "common/compiler.hpp"
#include "heap/heap.hpp"
#include "malloc/fork_points.hpp"

namespace kelto::malloc_impl {

// The process allocator's own heap, over the backend that keeps the page map.
extern container::detail::heap malloc_heap;

// Looks up the allocator that came before this one (its free and malloc_usable_size).
void find_previous_allocator() noexcept;

// The allocator's fork() handlers, registered once and before any other of the process; later
// calls wait until they are. The C library's registration function, which every pthread_atfork
// of a program or library calls (its own is bypassed through this one).
using register_atfork_function = int (*)(void (*)(), void (*)(), void (*)(), void*);
register_atfork_function next_register_atfork() noexcept;
void register_fork_handlers() noexcept;

// Forks between their prepare handler and their parent handler.
extern std::uint32_t forks_pending;

void wait_for_forks() noexcept;

// Called before an allocating thread takes any lock that fork() takes in its handler.
inline void let_forks_pass() noexcept {
  if (KELTO_UNLIKELY(compiler::atomic_load(&forks_pending, std::memory_order_relaxed) != 0))
    wait_for_forks();
}

inline void lock_heap() noexcept {
  let_forks_pass();
  malloc_heap.lock();
  fork_point("heap_lock");
}

inline void unlock_heap() noexcept { malloc_heap.unlock(); }

}  // namespace kelto::malloc_impl

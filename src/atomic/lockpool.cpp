#include "kelto/atomic/lockpool.hpp"

#include "atomic/lockpool_slots.hpp"
#include "common/compiler.hpp"
#include "common/spin_lock.hpp"

namespace kelto::atomics::detail {
namespace {

// Zero in the library's data at load: every lock is free and no start-up code runs.
lockpool_slot slots[lockpool_slot_count];

}  // namespace

// The constructor is the bare exchange (a few instructions, no frame); a waiter pauses between
// plain reads of the word, out of line.
lockpool::scoped_lock::scoped_lock(const volatile void* addr) noexcept
    : lock_(&slots[lockpool_slot_index(reinterpret_cast<std::uintptr_t>(addr))].word) {
  spin::lock(lock_, spin::pause_wait{});
}

lockpool::scoped_lock::~scoped_lock() noexcept { spin::unlock(lock_); }

void lockpool::thread_fence() noexcept { compiler::full_fence(); }

void lockpool::signal_fence() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace kelto::atomics::detail

#include "kelto/atomic/lockpool.hpp"

#include "atomic/lockpool_slots.hpp"
#include "common/compiler.hpp"

namespace kelto::atomics::detail {
namespace {

// Zero in the library's data at load: every lock is free and no start-up code runs.
lockpool_slot slots[lockpool_slot_count];

// The wait, out of line and cold, so that the constructor is the bare exchange: a few
// instructions, no frame, nothing of the loop in the uncontended path.
KELTO_NOINLINE __attribute__((cold)) void wait_and_take(std::atomic<std::uint32_t>* word) noexcept {
  do {
    // Wait with plain reads so that waiters share the cache line instead of bouncing it; try the
    // exchange again only once the word reads free.
    do {
      compiler::spin_pause();
    } while (word->load(std::memory_order_relaxed) != 0);
  } while (word->exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace

lockpool::scoped_lock::scoped_lock(const volatile void* addr) noexcept
    : lock_(&slots[lockpool_slot_index(reinterpret_cast<std::uintptr_t>(addr))].word) {
  if (KELTO_UNLIKELY(lock_->exchange(1, std::memory_order_acquire) != 0)) wait_and_take(lock_);
}

lockpool::scoped_lock::~scoped_lock() noexcept { lock_->store(0, std::memory_order_release); }

void lockpool::thread_fence() noexcept { compiler::full_fence(); }

void lockpool::signal_fence() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace kelto::atomics::detail

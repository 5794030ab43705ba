// A fixed pool of 41 spin locks keyed by address, and the two fences of the atomic operations.
//
//   {
//     kelto::atomics::detail::lockpool::scoped_lock guard(&object);
//     ... plain loads and stores on object ...
//   }
//
// Addresses that fall into the same slot (address mod 41) share one lock. The lock is not
// recursive: never hold two scoped_locks on one thread, since their addresses may share a slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "kelto/atomic/api.hpp"

namespace kelto::atomics::detail {

class lockpool {
 public:
  class scoped_lock {
   public:
    // Waits until the slot for addr is free and takes it.
    KELTO_ATOMIC_API explicit scoped_lock(const volatile void* addr) noexcept;
    // Frees the slot.
    KELTO_ATOMIC_API ~scoped_lock() noexcept;

    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

   private:
    std::atomic<std::uint32_t>* lock_;
  };

  // Full sequentially consistent barrier between threads.
  KELTO_ATOMIC_API static void thread_fence() noexcept;
  // Keeps the compiler from moving memory accesses across the call; emits no instruction.
  KELTO_ATOMIC_API static void signal_fence() noexcept;
};

}  // namespace kelto::atomics::detail

// The address-keyed lock and the two fences under their public names.
//
//   {
//     kelto::atomics::address_lock guard(&object);
//     ... plain loads and stores on object ...
//   }
//
// Addresses that fall into the same slot of the pool share one lock, and the lock is not
// recursive: never hold two address_locks on one thread.
#pragma once

#include "kelto/atomic/lockpool.hpp"

namespace kelto::atomics {

/// Holds the pool's lock for an address from construction to destruction.
///
/// Every address_lock on the same address (and on any address sharing its slot) excludes the
/// others. Taking it spins; hold it only for a few plain loads and stores.
class address_lock {
 public:
  /// Waits until the lock for `addr` is free and takes it.
  explicit address_lock(const volatile void* addr) noexcept : lock_(addr) {}
  /// Frees the lock.
  ~address_lock() = default;

  address_lock(const address_lock&) = delete;
  address_lock& operator=(const address_lock&) = delete;

 private:
  detail::lockpool::scoped_lock lock_;
};

/// Full sequentially consistent barrier between threads.
inline void thread_fence() noexcept { detail::lockpool::thread_fence(); }

/// Keeps the compiler from moving memory accesses across the call; emits no instruction.
inline void signal_fence() noexcept { detail::lockpool::signal_fence(); }

}  // namespace kelto::atomics

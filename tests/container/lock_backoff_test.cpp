// The shipped heap's spin locks on the real system: a waiter that keeps losing sleeps between
// rounds of attempts (SleepEx on Windows) instead of spinning for as long as the lock is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "kelto/chrono/thread_clock.hpp"
#include "kelto/container/vemalloc.hpp"

namespace {

namespace kc = kelto::container;

struct wait_measure {
  std::int64_t wall_ms = 0;
  std::int64_t cpu_ms = 0;
};

// Holds a lock for hold_ms while another thread waits for it; returns what the wait cost the
// waiter in real time and in its own processor time.
template <class Lock, class Unlock>
wait_measure measure_wait(Lock lock, Unlock unlock, int hold_ms) {
  EXPECT_TRUE(lock());
  std::atomic<bool> waiting{false};
  wait_measure m;
  std::thread waiter([&] {
    const auto wall_start = std::chrono::steady_clock::now();
    const auto cpu_start = kelto::chrono::thread_clock::now();
    waiting.store(true);
    EXPECT_TRUE(lock());
    const auto cpu_end = kelto::chrono::thread_clock::now();
    const auto wall_end = std::chrono::steady_clock::now();
    unlock();
    m.wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_end - wall_start).count();
    m.cpu_ms = (cpu_end - cpu_start).count() / 1000000;
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  unlock();
  waiter.join();
  return m;
}

TEST(LockBackoff, AWaiterSleepsWhileTheLockIsHeld) {
  void* block = kc::vemalloc_sync_create();
  ASSERT_NE(block, nullptr);
  struct row {
    const char* lock;
    wait_measure measured;
  };
  const int hold_ms = 500;
  const row rows[] = {
      {"lock block", measure_wait([block] { return kc::vemalloc_sync_lock(block); },
                                  [block] { kc::vemalloc_sync_unlock(block); }, hold_ms)},
      {"global lock", measure_wait([] { return kc::vemalloc_global_sync_lock(); },
                                   [] { kc::vemalloc_global_sync_unlock(); }, hold_ms)},
  };
  for (const row& r : rows) {
    // The waiter really waited for the holder...
    EXPECT_GE(r.measured.wall_ms, hold_ms - 100) << r.lock;
    // ... and slept through most of it: a waiter that only spins uses its whole wait (or as much
    // of a core as the machine gives it). Generous: a sleeping waiter uses almost nothing.
    EXPECT_LT(r.measured.cpu_ms, r.measured.wall_ms / 4)
        << r.lock << ": " << r.measured.cpu_ms << " ms of processor time in a wait of "
        << r.measured.wall_ms << " ms";
  }
  kc::vemalloc_sync_destroy(block);
}

}  // namespace

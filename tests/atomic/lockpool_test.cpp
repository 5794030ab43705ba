/*
 * Checks that the pool picks a lock by the address modulo 41, that two addresses of one slot shut
 * each other out and that different slots do not. The tests look at this in two ways:
 * lock_word_of() compares the pointers held inside lock objects, and contender tries for a lock on
 * a second thread. The small addresses are just numbers and are not read through. Where a lock
 * should be refused the tests wait 100 ms; where it should be granted they allow 10 s, which is
 * used up only on failure.
 */
#include "kelto/atomic/lockpool.hpp"

#include "kelto/atomic/address_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using kelto::atomics::detail::lockpool;
using namespace std::chrono_literals;

const volatile void* address(std::uintptr_t value) {
  return reinterpret_cast<const volatile void*>(value);
}

// A scoped_lock is one pointer: the lock word of the slot it holds.
std::uintptr_t lock_word_of(std::uintptr_t addr) {
  static_assert(sizeof(lockpool::scoped_lock) == sizeof(void*));
  lockpool::scoped_lock lock(address(addr));
  std::uintptr_t word;
  // Copies the object's bytes, as the test has no accessor for the pointer. The lock is released
  // on return; the word serves as a number to compare.
  std::memcpy(&word, &lock, sizeof word);
  return word;
}

TEST(LockPool, ChoosesTheSlotByAddressModulo41) {
  const std::uintptr_t slot0 = lock_word_of(0);
  EXPECT_EQ(slot0 % 64, 0u) << "one lock word at the start of each cache line";
  struct row {
    std::uintptr_t addr;
    std::uintptr_t slot;
  };
  // The addresses sit at the edges of the modulo: 40 is the last slot, 41 wraps to slot 0, and
  // 4096 = 99 * 41 + 37 gives 37. The last row takes pointers to be 64 bits wide and lands in slot
  // 15.
  const row rows[] = {{0, 0},
                      {41, 0},
                      {82, 0},
                      {40, 40},
                      {4096, 37},
                      {1, 1},
                      {~std::uintptr_t{0}, 0xFFFFFFFFFFFFFFFFull % 41}};
  for (const row& r : rows) {
    // Slots lie 64 bytes apart, so address 4096 has its word 37 * 64 = 2368 bytes after that of
    // slot 0.
    EXPECT_EQ(lock_word_of(r.addr), slot0 + 64 * r.slot) << "address " << r.addr;
  }
}

// Starts a thread that takes the lock for addr, then reports; returns whether it got the lock
// within the wait.
struct contender {
  // Set only once the thread is inside the lock, so true means that the lock was granted.
  std::atomic<bool> locked{false};
  // Keeps the thread inside the lock until the destructor, so a granted lock stays held for the
  // contender's whole life.
  std::atomic<bool> release{false};
  std::thread thread;

  explicit contender(std::uintptr_t addr) {
    thread = std::thread([this, addr] {
      lockpool::scoped_lock lock(address(addr));
      locked = true;
      while (!release) std::this_thread::yield();
    });
  }
  bool got_lock_within(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!locked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return locked;
  }
  ~contender() {
    // The flag has to come before the join, or a thread holding the lock would spin for ever. It
    // does not help a thread still waiting for the lock: the test must free the slot before the
    // contender is destroyed.
    release = true;
    thread.join();
  }
};

TEST(LockPool, AnAddressOfTheSameSlotWaitsUntilTheHolderIsDestroyed) {
  auto holder = std::make_unique<lockpool::scoped_lock>(address(0));
  // 82 is 2 * 41, so it shares slot 0 with the holder's address 0.
  contender other(82);
  EXPECT_FALSE(other.got_lock_within(100ms));
  // Must happen before the scope ends: other is destroyed before holder, and its join would wait
  // for a thread that cannot get the lock.
  holder.reset();
  EXPECT_TRUE(other.got_lock_within(10s));
}

// The public guard takes the pool's own lock for the address, not a lock of its own.
TEST(LockPool, ThePublicGuardHoldsTheSameLockAsTheScopedLock) {
  static_assert(sizeof(kelto::atomics::address_lock) == sizeof(lockpool::scoped_lock));
  // Each side frees the lock before it returns its word, so taking the same slot twice in one
  // expression does not block.
  EXPECT_EQ(lock_word_of(77), [] {
    kelto::atomics::address_lock guard(address(77));
    std::uintptr_t word;
    std::memcpy(&word, &guard, sizeof word);
    return word;
  }());
  auto holder = std::make_unique<kelto::atomics::address_lock>(address(5));
  contender other(5 + 41);
  EXPECT_FALSE(other.got_lock_within(100ms));
  holder.reset();
  EXPECT_TRUE(other.got_lock_within(10s));
  kelto::atomics::thread_fence();
  kelto::atomics::signal_fence();
}

TEST(LockPool, AddressesOfDifferentSlotsDoNotWaitForEachOther) {
  lockpool::scoped_lock held(address(0));
  // 0 and 40 are the first and the last slot.
  contender other(40);
  EXPECT_TRUE(other.got_lock_within(10s));
}

TEST(LockPool, AFreedSlotCanBeTakenAgainAtOnceByAnyThread) {
  for (int i = 0; i < 3; ++i) {
    lockpool::scoped_lock again(address(123));
  }
  contender other(123);
  EXPECT_TRUE(other.got_lock_within(10s));
}

TEST(LockPool, HammeringOneSlotKeepsAPlainCounterExact) {
  constexpr int threads = 4;
  constexpr int rounds = 100000;
  long counter = 0;  // deliberately not atomic: the lock is the only protection
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&counter, t] {
      // Different addresses of one slot (0, 41, 82, 123) meet on the same lock word.
      const std::uintptr_t addr = 41 * static_cast<std::uintptr_t>(t);
      for (int i = 0; i < rounds; ++i) {
        lockpool::scoped_lock lock(address(addr));
        // The load and the store are separate steps, so two threads inside together could lose an
        // increment and the total would fall short of 4 * 100000 = 400000.
        counter = counter + 1;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, long{threads} * rounds);
}

TEST(LockPool, FencesCanBeCalledAnyTimeFromAnyThread) {
  int value = 1;
  lockpool::thread_fence();
  lockpool::signal_fence();
  std::thread other([] {
    lockpool::thread_fence();
    lockpool::signal_fence();
  });
  other.join();
  {
    // The fences are also called while this thread holds a slot, where they must return without
    // waiting for it.
    lockpool::scoped_lock lock(&value);
    lockpool::thread_fence();
    lockpool::signal_fence();
  }
  // The fences hold no lock: the slot of value is free again.
  contender after(reinterpret_cast<std::uintptr_t>(&value));
  EXPECT_TRUE(after.got_lock_within(10s));
  EXPECT_EQ(value, 1);
}

}  // namespace

// Many threads on colliding slots: per-slot plain counters stay exact and no slot ever has two
// holders inside at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "kelto/atomic/lockpool.hpp"
#include "soak.hpp"

namespace {

using kelto::atomics::detail::lockpool;

constexpr int slots_used = 3;          // slots 0, 1 and 2
constexpr int addresses_per_slot = 5;  // addresses slot + 41*k all collide

// What one slot's lock guards. The workers touch it only while they hold that lock, and the main
// thread reads it after joining them.
struct slot_state {
  long count = 0;  // plain: only the lock protects it
  int inside = 0;  // holders currently in the critical section
  bool overlap = false;
};

TEST(LockPoolSoak, ManyThreadsOnCollidingSlotsKeepEveryCountExact) {
  const int threads = 16;
  const std::uint64_t rounds = 20000 * kelto::test::soak_scale();
  kelto::test::soak_deadline deadline(std::chrono::seconds(60 * kelto::test::soak_scale()));
  slot_state state[slots_used];
  std::vector<std::uint64_t> done(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::uint64_t i = 0;
      for (; i < rounds; ++i) {
        // The deadline is looked at once in 1024 rounds, before the lock is taken. Leaving here
        // keeps i at the number of rounds completed, which the expected counts are built from.
        if ((i & 1023) == 0 && deadline.passed()) break;
        const int slot = static_cast<int>((i + static_cast<std::uint64_t>(t)) % slots_used);
        // Adding a multiple of 41 changes the address but not its slot. For t = 1 and i = 7 the
        // slot is 8 % 3 = 2 and the address 2 + 41 * 3 = 125, again 2 modulo 41.
        const auto addr =
            static_cast<std::uintptr_t>(slot + 41 * ((i / slots_used + t) % addresses_per_slot));
        lockpool::scoped_lock lock(reinterpret_cast<const volatile void*>(addr));
        slot_state& s = state[slot];
        // The flag is set and stays set, so one overlap at any time fails the test at the end.
        if (s.inside != 0) s.overlap = true;
        s.inside = s.inside + 1;
        s.count = s.count + 1;
        s.inside = s.inside - 1;
      }
      // Each worker writes only its own element, and the join comes before the read, so this needs
      // no lock.
      done[t] = i;
    });
  }
  for (auto& w : workers) w.join();

  std::uint64_t expected[slots_used] = {};
  std::uint64_t total = 0;
  for (int t = 0; t < threads; ++t) {
    // Replays each worker's choice of slot over the rounds it really did, so the counts can be
    // exact even when the deadline cut some workers short.
    for (std::uint64_t i = 0; i < done[t]; ++i)
      ++expected[(i + static_cast<std::uint64_t>(t)) % slots_used];
    total += done[t];
  }
  for (int s = 0; s < slots_used; ++s) {
    EXPECT_FALSE(state[s].overlap) << "slot " << s;
    EXPECT_EQ(static_cast<std::uint64_t>(state[s].count), expected[s]) << "slot " << s;
  }
  std::printf("lock pool soak: %d threads, %llu lock+unlock pairs on %d colliding slots\n", threads,
              static_cast<unsigned long long>(total), slots_used);
}

}  // namespace

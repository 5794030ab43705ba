// The shipped clocks on the real system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <type_traits>
#include <vector>

#include "kelto/chrono/chrono.hpp"

namespace {

using namespace kelto::chrono;
using kelto::system::error_code;
using kelto::system::system_category;

// Spins until the calling thread has used at least `ns` of processor time (or 5 s have passed).
void burn_cpu(std::int64_t ns) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto start = thread_clock::now();
  // volatile makes every addition a real memory access, so the loop cannot be optimised away.
  volatile std::uint64_t sink = 0;
  // The thread clock decides when enough work is done; the steady clock only bounds the wait, so a
  // thread clock that stands still cannot hang the test.
  while ((thread_clock::now() - start).count() < ns && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<std::uint64_t>(i);
  }
}

TEST(Clocks, DeclareSteadinessAsExportedData) {
  EXPECT_FALSE(system_clock::is_steady);
  EXPECT_TRUE(steady_clock::is_steady);
  EXPECT_TRUE(thread_clock::is_steady);
  EXPECT_TRUE(process_real_cpu_clock::is_steady);
  EXPECT_TRUE(process_user_cpu_clock::is_steady);
  EXPECT_TRUE(process_system_cpu_clock::is_steady);
  EXPECT_TRUE(process_cpu_clock::is_steady);
  // The clocks carry no state: every reading comes from static functions, and objects of them
  // exist only to be copied.
  static_assert(std::is_empty_v<system_clock> && std::is_empty_v<process_cpu_clock>);
  // One tick of system_clock is 100 ns, which the factor 10000000 in the time_t tests rests on.
  static_assert(std::is_same_v<system_clock::period, kelto::ratio<1, 10000000>>);
  static_assert(std::is_same_v<steady_clock::duration, nanoseconds>);
  static_assert(std::is_same_v<process_cpu_clock::rep, process_times<std::int64_t>>);
}

TEST(Clocks, CopyAssignmentReturnsTheObject) {
  system_clock a, b;
  // Comparing addresses shows that the assignment returns its left operand itself and not a copy.
  EXPECT_EQ(&(a = b), &a);
  steady_clock c, d;
  EXPECT_EQ(&(c = d), &c);
  thread_clock e, f;
  EXPECT_EQ(&(e = f), &e);
  process_real_cpu_clock g, h;
  EXPECT_EQ(&(g = h), &g);
  process_user_cpu_clock i, j;
  EXPECT_EQ(&(i = j), &i);
  process_system_cpu_clock k, l;
  EXPECT_EQ(&(k = l), &k);
  process_cpu_clock m, n;
  EXPECT_EQ(&(m = n), &m);
}

TEST(SteadyClock, NeverGoesBackAndFollowsRealTime) {
  auto previous = steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    const auto next = steady_clock::now();
    // Equal readings are allowed, since two calls may fall within one step of the clock.
    ASSERT_GE(next, previous);
    previous = next;
  }
  const auto ours = steady_clock::now();
  const auto theirs = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const nanoseconds ours_elapsed = steady_clock::now() - ours;
  const std::chrono::nanoseconds theirs_elapsed = std::chrono::steady_clock::now() - theirs;
  // Both of our readings lie outside the sleep, one before and one after it, so the difference
  // cannot be shorter than 50 ms.
  EXPECT_GE(ours_elapsed, milliseconds(50));
  // The two clocks are read one after the other, not at the same instant; 20 ms leaves room for
  // the thread being held up in between.
  EXPECT_LT(std::chrono::abs(std::chrono::nanoseconds(ours_elapsed) - theirs_elapsed),
            std::chrono::milliseconds(20));
}

TEST(Clocks, ReadConcurrentlyFromManyThreads) {
  std::vector<std::thread> readers;
  // The workers only count what went wrong, and the main thread makes the one check after the
  // joins.
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&backwards] {
      auto last_steady = steady_clock::now();
      // Thread clock readings compare only within one thread, so each reader keeps its own last
      // values.
      auto last_thread = thread_clock::now();
      for (int i = 0; i < 2000; ++i) {
        const auto steady = steady_clock::now();
        const auto thread = thread_clock::now(kelto::throw_on_error());
        error_code ec;
        process_cpu_clock::now(ec);
        system_clock::now(ec);
        if (steady < last_steady || thread < last_thread || ec) ++backwards;
        last_steady = steady;
        last_thread = thread;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(backwards.load(), 0);
}

TEST(SteadyClock, ErrorCodeFormClearsTheCodeAndAgreesWithThePlainForm) {
  // The code starts as 5, so a 0 afterwards shows that the call wrote it and did not merely leave
  // it alone.
  error_code ec(5, system_category());
  const auto a = steady_clock::now();
  const auto b = steady_clock::now(ec);
  const auto c = steady_clock::now(kelto::throw_on_error());
  const auto d = steady_clock::now();
  EXPECT_EQ(ec.value(), 0);
  EXPECT_EQ(&ec.category(), &system_category());
  // The plain readings a and d enclose the two other forms, so all of them have to read the same
  // clock.
  EXPECT_LE(a, b);
  EXPECT_LE(b, c);
  EXPECT_LE(c, d);
  EXPECT_GT(a.time_since_epoch().count(), 0);
}

TEST(SystemClock, AgreesWithTheCalendarTime) {
  const auto ours = system_clock::now();
  const auto theirs = std::chrono::system_clock::now();
  const std::time_t c_time = std::time(nullptr);
  const std::chrono::nanoseconds ours_ns = ours.time_since_epoch();
  EXPECT_LT(std::chrono::abs(ours_ns - theirs.time_since_epoch()), std::chrono::seconds(1));
  // Two readings taken moments apart may fall on either side of a second's boundary, hence the
  // allowed difference of 1.
  EXPECT_LE(std::abs(static_cast<long long>(system_clock::to_time_t(ours) - c_time)), 1);
  error_code ec(5, system_category());
  EXPECT_GE(system_clock::now(ec), ours);
  EXPECT_EQ(ec.value(), 0);
}

TEST(SystemClock, ConvertsToAndFromTimeT) {
  EXPECT_EQ(system_clock::from_time_t(0), system_clock::time_point());
  struct row {
    std::int64_t count;
    std::time_t t;
  };
  // The conversion drops the fraction towards zero: -15000000 ticks are -1.5 s and give -1, not
  // -2, and both -1 and 9999999 give 0. The last two rows show that the ends of the 64-bit range
  // convert without overflowing.
  const row to_rows[] = {{-1, 0},
                         {-15000000, -1},
                         {15000000, 1},
                         {9999999, 0},
                         {10000000, 1},
                         {-10000000, -1},
                         {INT64_MAX, 922337203685},
                         {INT64_MIN, -922337203685}};
  for (const row& r : to_rows) {
    EXPECT_EQ(system_clock::to_time_t(system_clock::time_point(system_clock::duration(r.count))),
              r.t)
        << r.count;
  }
  // 922337203685 is the largest whole second whose tick count fits into 64 bits: times 10000000 it
  // stays below INT64_MAX, while one second more would exceed it. The negative end mirrors it.
  for (std::time_t t : {std::time_t{0}, std::time_t{1}, std::time_t{-1}, std::time_t{1700000000},
                        std::time_t{922337203685}, std::time_t{-922337203685}}) {
    EXPECT_EQ(system_clock::from_time_t(t).time_since_epoch().count(),
              static_cast<std::int64_t>(t) * 10000000);
    // A whole second has no fraction to lose, so the way there and back is exact.
    EXPECT_EQ(system_clock::to_time_t(system_clock::from_time_t(t)), t);
  }
}

TEST(ThreadClock, CountsOnlyTheCallingThreadsProcessorTime) {
  const auto start = thread_clock::now();
  burn_cpu(30000000);
  const nanoseconds used = thread_clock::now() - start;
  // burn_cpu() measures with this same clock and starts after the first reading, so the 30 ms are
  // reached unless its 5 s limit cuts it short.
  EXPECT_GE(used, milliseconds(30));

  // Another thread spinning does not move this thread's clock.
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    while (!stop.load()) {
    }
  });
  const auto before = thread_clock::now();
  // Sleeping uses next to no processor time on this thread while the spinner can use up to 200 ms.
  // A clock that counted the whole process would therefore show well over the 100 ms allowed
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const nanoseconds idle = thread_clock::now() - before;
  // The spinner is stopped and joined before the check: a std::thread destroyed while still
  // joinable ends the process.
  stop = true;
  spinner.join();
  EXPECT_LT(idle, milliseconds(100));

  error_code ec(5, system_category());
  EXPECT_GE(thread_clock::now(ec), before);
  EXPECT_EQ(ec.value(), 0);
}

TEST(ProcessRealCpuClock, CountsRealTimeNotProcessorTime) {
  const auto real_before = process_real_cpu_clock::now();
  const auto cpu_before = process_cpu_clock::now().time_since_epoch().count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const nanoseconds real = process_real_cpu_clock::now() - real_before;
  const auto cpu_after = process_cpu_clock::now().time_since_epoch().count();
  // The bound lies 20 ms under the sleep, as this clock moves in whole milliseconds and may be
  // coarser than the sleep's own timer.
  EXPECT_GE(real, milliseconds(180));
  EXPECT_LT(real, milliseconds(5000));
  EXPECT_EQ(real.count() % 1000000, 0) << "whole milliseconds";
  // The limit is 100 ms of user and kernel time together, half the sleep: a clock counting real
  // time here would go past it.
  EXPECT_LT((cpu_after.user + cpu_after.system) - (cpu_before.user + cpu_before.system), 100000000);
  // The real part of the combined clock must have moved with the sleep, although its user and
  // system parts hardly did.
  EXPECT_GE(cpu_after.real - cpu_before.real, 180000000);
  EXPECT_GE(real_before.time_since_epoch().count(), 0);
}

TEST(ProcessCpuClocks, GrowWithWorkAndAgreeWithEachOther) {
  // The order of the readings matters: the single clocks are read first here and last after the
  // work, so that the combined readings fall between them. The comparisons below would not have to
  // hold in another order.
  const auto user_before = process_user_cpu_clock::now();
  const auto system_before = process_system_cpu_clock::now();
  const auto both_before = process_cpu_clock::now().time_since_epoch().count();
  burn_cpu(50000000);
  const auto both_after = process_cpu_clock::now().time_since_epoch().count();
  const auto user_after = process_user_cpu_clock::now();
  const auto system_after = process_system_cpu_clock::now();

  // The work shows in the sum; how the system splits it between user and kernel time is its own
  // affair (wine, for one, samples the split coarsely and may book a short burst to the kernel).
  EXPECT_GE(user_after, user_before);
  EXPECT_GE(system_after, system_before);
  // 50 ms were burnt by the thread clock but only 30 ms are asked for, because the process times
  // may be sampled more coarsely.
  EXPECT_GE(both_after.user + both_after.system - both_before.user - both_before.system, 30000000);
  // The combined reading lies between the single-purpose readings around it.
  EXPECT_LE(user_before.time_since_epoch().count(), both_before.user);
  // At most, not equal: the process goes on using time between the two calls.
  EXPECT_LE(both_after.user, user_after.time_since_epoch().count());
  EXPECT_LE(system_before.time_since_epoch().count(), both_before.system);
  EXPECT_LE(both_after.system, system_after.time_since_epoch().count());

  error_code ec(5, system_category());
  process_user_cpu_clock::now(ec);
  EXPECT_EQ(ec.value(), 0);
  // Set to 5 again before each call, so that every clock has to clear the code itself and cannot
  // pass on the 0 left by the one before.
  ec.assign(5, system_category());
  process_system_cpu_clock::now(ec);
  EXPECT_EQ(ec.value(), 0);
  ec.assign(5, system_category());
  process_real_cpu_clock::now(ec);
  EXPECT_EQ(ec.value(), 0);
  ec.assign(5, system_category());
  const auto t = process_cpu_clock::now(ec).time_since_epoch().count();
  EXPECT_EQ(ec.value(), 0);
  // Read later than both_after, so its user time may have grown or stayed but not fallen.
  EXPECT_GE(t.user, both_after.user);
}

}  // namespace

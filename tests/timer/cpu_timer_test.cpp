// cpu_timer of the shipped library on the real system.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "kelto/chrono/system_clocks.hpp"
#include "kelto/chrono/thread_clock.hpp"
#include "kelto/timer/timer.hpp"

namespace {

using kelto::timer::cpu_timer;
using kelto::timer::cpu_times;

// Spins until this thread has used `how_long` of processor time (or 5 s have passed).
void burn_cpu(std::chrono::milliseconds how_long) {
  // Volatile keeps the compiler from removing the loop, whose result is otherwise unused.
  volatile unsigned sink = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto start = kelto::chrono::thread_clock::now();
  while (kelto::chrono::thread_clock::now() - start <
             kelto::chrono::milliseconds(how_long.count()) &&
         std::chrono::steady_clock::now() < give_up) {
    // The clocks are read only between batches of 10000 additions, so the time used can run
    // slightly past how_long.
    for (unsigned i = 0; i < 10000; ++i) sink = sink + i;
  }
}

TEST(CpuTimer, MeasuresWallTimeFromTheSteadyClockAndProcessorTime) {
  const auto before = kelto::chrono::steady_clock::now();
  cpu_timer timer;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  burn_cpu(std::chrono::milliseconds(60));
  timer.stop();
  // Read after stop(), just as before was read ahead of the constructor, so the two readings
  // enclose the timed span.
  const auto wall_bound = (kelto::chrono::steady_clock::now() - before).count();
  const cpu_times t = timer.elapsed();
  // 50 ms of sleep plus 60 ms of spinning make 110 ms, as one thread cannot use processor time
  // faster than wall time passes.
  EXPECT_GE(t.wall, 110000000);
  EXPECT_LE(t.wall, wall_bound);
  // Set 10 ms below the 60 ms burned, which leaves room for coarse processor-time accounting.
  EXPECT_GE(t.user + t.system, 50000000);
  EXPECT_GE(t.user, 0);
  EXPECT_GE(t.system, 0);
  EXPECT_TRUE(std::regex_match(timer.format(3),
                               std::regex(R"( \d+\.\d{3}s wall, \d+\.\d{3}s user \+ \d+\.\d{3}s )"
                                          R"(system = \d+\.\d{3}s CPU \((\d+\.\d|n/a)%\)\n)")))
      << timer.format(3);
  // The timer is stopped, so it formats the same times that t holds.
  EXPECT_EQ(timer.format(4, "%w"), kelto::timer::format(t, 4, "%w"));
  EXPECT_EQ(timer.format(), kelto::timer::format(t, 6));
}

TEST(CpuTimer, LeavesOutTheTimeBetweenStopAndResume) {
  cpu_timer timer;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  timer.stop();
  const cpu_times first = timer.elapsed();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(timer.elapsed().wall, first.wall);
  timer.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  timer.stop();
  const cpu_times both = timer.elapsed();
  EXPECT_GE(both.wall, first.wall + 30000000);
  // Had the 300 ms pause been counted, the difference would be at least 330 ms. The limit leaves
  // 220 ms beyond the 30 ms sleep for late wake-ups.
  EXPECT_LT(both.wall, first.wall + 250000000);
}

}  // namespace

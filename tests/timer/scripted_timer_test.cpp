// cpu_timer arithmetic over scripted process times: every reading advances the user time by 1 us
// and the kernel time by 2 us, so the processor times are exact. Wall time is the real steady
// clock.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fake_platform/fake_time.hpp"
#include "kelto/timer/timer.hpp"

namespace {

using kelto::timer::auto_cpu_timer;
using kelto::timer::cpu_timer;
using kelto::timer::cpu_times;

constexpr std::int64_t user_step_ns = 1000;
constexpr std::int64_t system_step_ns = 2000;

class ScriptedTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    script().reset();
    script().process_user = 15000;    // 1.5 ms at the first reading
    script().process_kernel = 30000;  // 3 ms
    script().process_user_step = user_step_ns / 100;
    script().process_kernel_step = system_step_ns / 100;
  }
  void TearDown() override { script().reset(); }
  static kelto::fake::time_script& script() { return kelto::fake::time(); }
  static std::uint64_t readings() { return script().process_calls.load(); }

  // Elapsed processor times of `steps` readings.
  static void expect_steps(const cpu_times& t, std::int64_t steps) {
    EXPECT_EQ(t.user, steps * user_step_ns);
    EXPECT_EQ(t.system, steps * system_step_ns);
    EXPECT_GE(t.wall, 0);
  }
};

TEST_F(ScriptedTimer, ElapsedOnARunningTimerTakesAReadingAndChangesNothing) {
  cpu_timer timer;
  EXPECT_FALSE(timer.is_stopped());
  EXPECT_EQ(readings(), 1u);
  expect_steps(timer.elapsed(), 1);
  expect_steps(timer.elapsed(), 2);
  EXPECT_EQ(readings(), 3u);
  EXPECT_FALSE(timer.is_stopped());
}

TEST_F(ScriptedTimer, StopFreezesTheElapsedTimes) {
  cpu_timer timer;
  timer.stop();
  EXPECT_TRUE(timer.is_stopped());
  const cpu_times frozen = timer.elapsed();
  expect_steps(frozen, 1);
  timer.stop();  // nothing: no reading, same times
  const cpu_times again = timer.elapsed();
  EXPECT_EQ(readings(), 2u);
  EXPECT_EQ(again.wall, frozen.wall);
  EXPECT_EQ(again.user, frozen.user);
  EXPECT_EQ(again.system, frozen.system);
}

TEST_F(ScriptedTimer, ResumeAddsTheRunningPeriodsAndLeavesOutThePause) {
  cpu_timer timer;
  timer.elapsed();  // a reading in the first period: it now spans 2 steps
  timer.stop();
  script().process_user += 5000000;  // processor time used while stopped
  script().process_kernel += 5000000;
  timer.resume();
  EXPECT_FALSE(timer.is_stopped());
  timer.stop();  // the second period spans 1 step
  expect_steps(timer.elapsed(), 3);
}

TEST_F(ScriptedTimer, StartRestartsFromZeroAndResumeOnARunningTimerDoesNothing) {
  cpu_timer timer;
  timer.elapsed();
  timer.elapsed();
  timer.start();
  EXPECT_FALSE(timer.is_stopped());
  const std::uint64_t before = readings();
  timer.resume();
  EXPECT_EQ(readings(), before);
  timer.stop();
  expect_steps(timer.elapsed(), 1);
  timer.start();
  EXPECT_FALSE(timer.is_stopped());
  expect_steps(timer.elapsed(), 1);
}

TEST_F(ScriptedTimer, AssignmentCopiesStartReadingsOrElapsedTimes) {
  cpu_timer running;
  cpu_timer copy;
  copy = running;  // same start readings: measures from running's start
  running.stop();  // 2 readings after running's start (copy's construction took one)
  copy.stop();     // 3 readings after it
  expect_steps(running.elapsed(), 2);
  expect_steps(copy.elapsed(), 3);

  cpu_timer stopped;
  stopped.stop();
  cpu_timer target;
  target = stopped;
  EXPECT_TRUE(target.is_stopped());
  EXPECT_EQ(target.elapsed().user, stopped.elapsed().user);
  EXPECT_EQ(target.elapsed().wall, stopped.elapsed().wall);
}

TEST_F(ScriptedTimer, AFailedProcessTimesReadingCountsAsMinusOne) {
  cpu_timer timer;  // start reading: user 1.5 ms, system 3 ms
  script().process_failures = 1;
  timer.stop();
  const cpu_times t = timer.elapsed();
  EXPECT_EQ(t.user, -1 - 1500000);
  EXPECT_EQ(t.system, -1 - 3000000);
  EXPECT_GE(t.wall, 0);

  script().process_failures = 1;
  cpu_timer failed_start;  // both readings -1 at the start
  failed_start.stop();
  EXPECT_EQ(failed_start.elapsed().user, 1500000 + user_step_ns + 1);
}

TEST_F(ScriptedTimer, AutoCpuTimerStartsAgainAfterStoringItsSettings) {
  std::ostringstream os;
  {
    auto_cpu_timer timer(os, 6, "%u %s|");
    EXPECT_EQ(readings(), 2u);  // the timer part's start, then the start after the copy
    timer.report();
    EXPECT_EQ(os.str(), "0.000001 0.000002|");
  }  // stops (one more step) and reports
  EXPECT_EQ(os.str(), "0.000001 0.000002|0.000002 0.000004|");
}

}  // namespace

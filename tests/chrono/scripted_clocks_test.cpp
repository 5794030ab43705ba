// The clocks over the scripted platform: exact conversions, the counter retry, failure values,
// what-arguments and the debug assertions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_platform/fake_time.hpp"
#include "kelto/chrono/chrono.hpp"
#include "kelto/system/system_error.hpp"
#include "test_support.hpp"

namespace {

using namespace kelto::chrono;
using kelto::system::error_code;
using kelto::system::system_category;
using kelto::system::system_error;

// The count of 100 ns units from 1601-01-01 to 1970-01-01, 134,774 days of 864,000,000,000 units
// each. Subtracting it moves a file time to the 1970 epoch.
constexpr std::uint64_t file_time_of_1970 = 116444736000000000ull;

// The clocks under test read one script object shared by the whole process. It is reset before
// each test so that earlier settings cannot leak in, and afterwards so that none are left behind.
class ScriptedClocks : public ::testing::Test {
 protected:
  void SetUp() override { script().reset(); }
  void TearDown() override { script().reset(); }
  // Returns a reference, so an assignment through it affects the very next clock reading.
  static kelto::fake::time_script& script() { return kelto::fake::time(); }
};

// An error_code holding a stale failure, to show that a success clears it.
error_code stale_error() { return error_code(1234, system_category()); }

void expect_cleared(const error_code& ec) {
  EXPECT_EQ(ec.value(), 0);
  // Categories are compared by address, because an error_code's category is identified by its
  // object. A value of 0 under another category would not pass.
  EXPECT_EQ(&ec.category(), &system_category());
}

void expect_failure(const error_code& ec, int value) {
  EXPECT_EQ(ec.value(), value);
  EXPECT_EQ(&ec.category(), &system_category());
}

// Calls the throwing form and returns the system_error it throws.
template <class Call>
system_error thrown_by(Call call) {
  try {
    call();
  } catch (const system_error& e) {
    // Returning by value copies only the system_error part, which outlives the handler and keeps
    // the code and text the callers check.
    return e;
  }
  // ADD_FAILURE records the failure but does not leave the function, so a placeholder with code 0
  // follows; the callers' own code checks then fail as well.
  ADD_FAILURE() << "no system_error thrown";
  return system_error(0, system_category(), "");
}

// ---- steady_clock ------------------------------------------------------------------------------

TEST_F(ScriptedClocks, SteadyClockConvertsCounterToNanosecondsTruncatingTowardZero) {
  struct row {
    std::int64_t frequency;
    std::int64_t counter;
    std::int64_t ns;
  };
  // The result is counter * (10^9 / frequency) in double precision, then truncated: 7 ticks at 2.4
  // GHz are 2.91 ns, giving 2. Near 9 * 10^16 doubles are 16 apart, so the final 1 of the last
  // counter is lost before scaling. The row before it gives a result above 2^53 that is even, and
  // so still exact.
  const row rows[] = {
      {10000000, 123, 12300},
      {1333369, 1333369, 999999999},  // 999,999,999.9999999 is truncated, not rounded
      {1000000000, 987654321, 987654321},
      {3, 1, 333333333},
      {3, -1, -333333333},  // toward zero, not toward negative infinity
      {10000000, 0, 0},
      {2400000000, 7, 2},  // fewer than one nanosecond per tick
      // Beyond 2^53 the counter itself rounds on its way to double precision.
      {1000000000, (std::int64_t{1} << 53) + 1, std::int64_t{1} << 53},
      {1000000000, std::int64_t{1} << 53, std::int64_t{1} << 53},
      {10000000, (std::int64_t{1} << 53) / 100 + 1, ((std::int64_t{1} << 53) / 100 + 1) * 100},
      {10000000, 90000000000000001, 9000000000000000000},  // not ...100: the counter rounded
  };
  for (const row& r : rows) {
    script().frequency = r.frequency;
    script().counter = r.counter;
    EXPECT_EQ(steady_clock::now().time_since_epoch().count(), r.ns)
        << r.frequency << " Hz, counter " << r.counter;
    // All three call forms must agree on each row. The stale code makes sure that success writes
    // to ec and does not merely leave it alone.
    error_code ec = stale_error();
    EXPECT_EQ(steady_clock::now(ec).time_since_epoch().count(), r.ns);
    expect_cleared(ec);
    EXPECT_EQ(steady_clock::now(kelto::throw_on_error()).time_since_epoch().count(), r.ns);
  }
}

// The counter stays at 1000 while the frequency doubles twice, so the reading must halve each
// time. A frequency remembered from the first call would keep returning 1,000,000,000.
TEST_F(ScriptedClocks, SteadyClockQueriesTheFrequencyOnEveryReading) {
  script().counter = 1000;
  script().frequency = 1000;
  EXPECT_EQ(steady_clock::now().time_since_epoch().count(), 1000000000);
  script().frequency = 2000;
  EXPECT_EQ(steady_clock::now().time_since_epoch().count(), 500000000);
  error_code ec;
  script().frequency = 4000;
  EXPECT_EQ(steady_clock::now(ec).time_since_epoch().count(), 250000000);
  EXPECT_EQ(script().frequency_calls.load(), 3u);
  EXPECT_EQ(script().counter_calls.load(), 3u);
}

TEST_F(ScriptedClocks, SteadyClockWithoutErrorCodeTriesTheCounterFourTimes) {
  struct row {
    int failures;
    std::uint64_t calls;
    bool succeeds;
  };
  // The expected calls are failures + 1, capped at 4. Three failures still succeed on the last
  // attempt; a fourth uses up the attempts.
  const row rows[] = {{0, 1, true}, {1, 2, true}, {3, 4, true}, {4, 4, false}, {9, 4, false}};
  for (const row& r : rows) {
    // The call counts accumulate, so they must be cleared before every row. The reset also
    // restores the frequency, on which the 500 ns expected for 5 ticks depends.
    script().reset();
    script().counter = 5;
    script().counter_failures = r.failures;
    script().counter_error = 31;
    if (r.succeeds) {
      EXPECT_EQ(steady_clock::now().time_since_epoch().count(), 500) << r.failures << " failures";
      EXPECT_EQ(script().counter_calls.load(), r.calls) << r.failures << " failures";
    } else if (kelto::test::debug_flavour()) {
      // The death test runs the call in a child process. The parent's script is untouched by it,
      // so there is no call count to compare here.
      EXPECT_DEATH(steady_clock::now(), "Kelto::Chrono - QueryPerformanceCounter Internal Error");
    } else {
      // Without the assertion, the reading falls back to the epoch.
      EXPECT_EQ(steady_clock::now().time_since_epoch().count(), 0) << r.failures << " failures";
      EXPECT_EQ(script().counter_calls.load(), r.calls) << r.failures << " failures";
    }
  }
}

TEST_F(ScriptedClocks, SteadyClockWithErrorCodeReadsTheCounterOnceAndReportsTheLastError) {
  script().counter = 5;
  // A single failure is enough here: this form does not retry, as the call count of 1 below
  // confirms.
  script().counter_failures = 1;
  script().counter_error = 31;
  error_code ec;
  EXPECT_EQ(steady_clock::now(ec).time_since_epoch().count(), 0);
  expect_failure(ec, 31);
  EXPECT_EQ(script().counter_calls.load(), 1u);

  // The call above used up the scripted failure, so it has to be armed again.
  script().counter_failures = 1;
  const system_error e = thrown_by([] { steady_clock::now(kelto::throw_on_error()); });
  EXPECT_EQ(e.code().value(), 31);
  // The text is the clock's name, a colon and a space, then the category's message for the code.
  EXPECT_EQ(std::string(e.what()), "chrono::steady_clock: " + system_category().message(31));
}

TEST_F(ScriptedClocks, SteadyClockReportsAnUnusableFrequencyAsNotSupported) {
  struct row {
    const char* what;
    bool query_ok;
    std::int64_t frequency;
  };
  // A zero frequency would give an infinite tick length; it is refused like a failed query.
  const row rows[] = {{"failed query", false, 10000000}, {"zero", true, 0}, {"negative", true, -5}};
  for (const row& r : rows) {
    script().reset();
    script().frequency_ok = r.query_ok;
    // This value must not reach the caller: the clock reports 50 for all three rows, whatever
    // error the failed query left.
    script().frequency_error = 6;
    script().frequency = r.frequency;
    script().counter = 77;
    error_code ec;
    EXPECT_EQ(steady_clock::now(ec).time_since_epoch().count(), 0) << r.what;
    expect_failure(ec, 50);
    // The frequency is checked first, and an unusable one ends the reading before the counter is
    // touched.
    EXPECT_EQ(script().counter_calls.load(), 0u) << r.what;

    const system_error e = thrown_by([] { steady_clock::now(kelto::throw_on_error()); });
    EXPECT_EQ(e.code().value(), 50) << r.what;
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording of
    // the message after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("chrono::steady_clock: ", 0), 0u) << e.what();

    if (kelto::test::debug_flavour()) {
      // A different assertion text from that of a failing counter, so the two causes can be told
      // apart.
      EXPECT_DEATH(steady_clock::now(), "Kelto::Chrono - get_nanosecs_per_tic Internal Error");
    } else {
      EXPECT_EQ(steady_clock::now().time_since_epoch().count(), 0) << r.what;
      EXPECT_EQ(script().counter_calls.load(), 0u) << r.what;
    }
  }
}

// ---- system_clock ------------------------------------------------------------------------------

TEST_F(ScriptedClocks, SystemClockCountsFrom1970In100NanosecondUnits) {
  struct row {
    std::uint64_t file_time;
    std::int64_t count;
  };
  // The input is unsigned but the count is signed: a time 100 ns before 1970 must come out as -1,
  // and file time 0 as the full negative offset. No scaling takes place, since the clock's unit is
  // already 100 ns.
  const row rows[] = {
      {file_time_of_1970, 0},
      {file_time_of_1970 + 10000000, 10000000},  // 1970-01-01 00:00:01 UTC
      {file_time_of_1970 - 1, -1},               // 100 ns before 1970
      {file_time_of_1970 + 17000000000000000ull, 17000000000000000},
      {0, -static_cast<std::int64_t>(file_time_of_1970)},  // 1601-01-01
  };
  for (const row& r : rows) {
    script().file_time = r.file_time;
    EXPECT_EQ(system_clock::now().time_since_epoch().count(), r.count) << r.file_time;
    error_code ec = stale_error();
    EXPECT_EQ(system_clock::now(ec).time_since_epoch().count(), r.count);
    expect_cleared(ec);
    EXPECT_EQ(system_clock::now(kelto::throw_on_error()).time_since_epoch().count(), r.count);
  }
}

// ---- thread_clock ------------------------------------------------------------------------------

TEST_F(ScriptedClocks, ThreadClockAddsKernelAndUserTime) {
  // The script holds 100 ns units: 15000 + 5000 = 20000 units, which is 2,000,000 ns.
  script().thread_user = 15000;   // 1.5 ms
  script().thread_kernel = 5000;  // 0.5 ms
  EXPECT_EQ(thread_clock::now().time_since_epoch().count(), 2000000);
  error_code ec = stale_error();
  EXPECT_EQ(thread_clock::now(ec).time_since_epoch().count(), 2000000);
  expect_cleared(ec);

  script().thread_user = 0;
  // This value needs more than 32 bits, so a reading that dropped the upper half of the time would
  // show. User time is 0, so the sum rests on kernel time alone.
  script().thread_kernel = 123456789012ull;
  EXPECT_EQ(thread_clock::now().time_since_epoch().count(), 12345678901200);
}

TEST_F(ScriptedClocks, ThreadClockFailureReportsTheLastError) {
  // A non-zero time is scripted so that the 0 expected below can come only from the failure path.
  script().thread_user = 15000;
  script().thread_ok = false;
  script().thread_error = 6;  // ERROR_INVALID_HANDLE
  error_code ec;
  EXPECT_EQ(thread_clock::now(ec).time_since_epoch().count(), 0);
  expect_failure(ec, 6);
  const system_error e = thrown_by([] { thread_clock::now(kelto::throw_on_error()); });
  EXPECT_EQ(e.code().value(), 6);
  EXPECT_EQ(std::string(e.what()), "chrono::thread_clock: " + system_category().message(6));
  if (kelto::test::debug_flavour()) {
    EXPECT_DEATH(thread_clock::now(), "Kelto::Chrono - Internal Error");
  } else {
    EXPECT_EQ(thread_clock::now().time_since_epoch().count(), 0);
  }
}

// ---- process clocks ----------------------------------------------------------------------------

TEST_F(ScriptedClocks, ProcessClocksScaleTheirCounts) {
  // Two scales are in play: the run-time clock counts milliseconds and is multiplied by 1,000,000,
  // while process times are in 100 ns units and are multiplied by 100.
  script().clock_value = 1234;
  script().process_user = 15000;
  script().process_kernel = 7;
  error_code ec = stale_error();
  EXPECT_EQ(process_real_cpu_clock::now().time_since_epoch().count(), 1234000000);
  EXPECT_EQ(process_real_cpu_clock::now(ec).time_since_epoch().count(), 1234000000);
  expect_cleared(ec);
  // The previous reading cleared ec, so it must be made stale again for the next check to mean
  // anything.
  ec = stale_error();
  EXPECT_EQ(process_user_cpu_clock::now().time_since_epoch().count(), 1500000);
  EXPECT_EQ(process_user_cpu_clock::now(ec).time_since_epoch().count(), 1500000);
  expect_cleared(ec);
  ec = stale_error();
  EXPECT_EQ(process_system_cpu_clock::now().time_since_epoch().count(), 700);
  EXPECT_EQ(process_system_cpu_clock::now(ec).time_since_epoch().count(), 700);
  expect_cleared(ec);

  // The scaled value is far beyond 32 bits, so the count has to be widened before it is
  // multiplied.
  script().clock_value = 2147483647;  // the largest count of the 32-bit run-time clock
  EXPECT_EQ(process_real_cpu_clock::now().time_since_epoch().count(), 2147483647000000);
}

TEST_F(ScriptedClocks, ProcessCpuClockReadsTheProcessTimesOnceAndThenTheRealTime) {
  script().clock_value = 42;
  script().process_user = 15000;
  script().process_kernel = 7;
  // Each reading advances the scripted times, so a second query would show.
  script().process_user_step = 1;
  script().process_kernel_step = 1;
  for (bool with_error_code : {false, true}) {
    // The steps changed these values in the previous pass. They and the call count are restored by
    // hand, because a full reset would also clear the steps.
    script().process_user = 15000;
    script().process_kernel = 7;
    script().process_calls = 0;
    error_code ec = stale_error();
    const process_cpu_clock::times t =
        (with_error_code ? process_cpu_clock::now(ec) : process_cpu_clock::now())
            .time_since_epoch()
            .count();
    // 42 ms, 15000 units and 7 units, each in nanoseconds. Had user time been taken from a second
    // query, it would read 1500100.
    EXPECT_EQ(t, process_cpu_clock::times(42000000, 1500000, 700));
    EXPECT_EQ(script().process_calls.load(), 1u);
    // The sequence numbers record the order of platform calls: the process times come first, then
    // the real time.
    EXPECT_GT(script().last_clock_sequence, script().last_process_sequence);
    if (with_error_code) expect_cleared(ec);
  }
  // The same reading as the single-purpose clocks would give.
  script().process_user_step = 0;
  // The comparison below queries the process times several times, so they must stand still for the
  // readings to agree.
  script().process_kernel_step = 0;
  const process_cpu_clock::times t = process_cpu_clock::now().time_since_epoch().count();
  EXPECT_EQ(t.real, process_real_cpu_clock::now().time_since_epoch().count());
  EXPECT_EQ(t.user, process_user_cpu_clock::now().time_since_epoch().count());
  EXPECT_EQ(t.system, process_system_cpu_clock::now().time_since_epoch().count());
}

TEST_F(ScriptedClocks, FailingRunTimeClockReportsErrno) {
  // The run-time clock signals failure by returning -1 and gives its reason in errno, not in the
  // last-error value.
  script().clock_value = -1;
  script().clock_errno = EINVAL;
  error_code ec;
  EXPECT_EQ(process_real_cpu_clock::now(ec).time_since_epoch().count(), 0);
  expect_failure(ec, EINVAL);
  const system_error e = thrown_by([] { process_real_cpu_clock::now(kelto::throw_on_error()); });
  EXPECT_EQ(e.code().value(), EINVAL);
  EXPECT_EQ(std::string(e.what()),
            "chrono::process_real_cpu_clock: " + system_category().message(EINVAL));

  // A failure that left errno at 0 still reads as a failure, and its text, from this target's
  // own message table, says why (a run-time errno value read as a Win32 code would not).
  script().clock_errno = 0;
  // Passing an errno of 0 through unchanged would look like success, so the clock must substitute
  // a non-zero code.
  EXPECT_EQ(process_real_cpu_clock::now(ec).time_since_epoch().count(), 0);
  EXPECT_NE(ec.value(), 0);
  EXPECT_EQ(&ec.category(), &system_category());
#if defined(_WIN32)
  const int overflow = 534;  // ERROR_ARITHMETIC_OVERFLOW
#else
  const int overflow = EOVERFLOW;
#endif
  // Any one of several texts is accepted for this error, so the check compares messages rather
  // than the numeric value.
  const std::vector<std::string> texts = kelto::test::texts_of(overflow);
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(std::find(texts.begin(), texts.end(), ec.message()), texts.end())
      << ec.value() << ": " << ec.message();

  if (kelto::test::debug_flavour()) {
    EXPECT_DEATH(process_real_cpu_clock::now(), "Kelto::Chrono - Internal Error");
  } else {
    // The failure value -1 is scaled like any count.
    EXPECT_EQ(process_real_cpu_clock::now().time_since_epoch().count(), -1000000);
  }
}

TEST_F(ScriptedClocks, ProcessCpuClockTakesAFailingRealTimeWithoutReportingIt) {
  script().clock_value = -1;
  script().clock_errno = EINVAL;
  script().process_user = 10;
  script().process_kernel = 20;
  if (kelto::test::debug_flavour()) {
    error_code ec;
    // The assertion fires even though an error_code is passed, because this clock does not route a
    // real-time failure into it.
    EXPECT_DEATH(process_cpu_clock::now(ec), "Kelto::Chrono - Internal Error");
  } else {
    error_code ec = stale_error();
    // The process times are still delivered, 10 * 100 and 20 * 100. The negative real field is the
    // only trace of the failure, since ec is cleared as for a success.
    EXPECT_EQ(process_cpu_clock::now(ec).time_since_epoch().count(),
              process_cpu_clock::times(-1000000, 1000, 2000));
    expect_cleared(ec);
  }
}

TEST_F(ScriptedClocks, FailingProcessTimesReportTheLastErrorWithTheClocksName) {
  struct row {
    const char* what_arg;
    // Wrapping the calls lets clocks with different count types share one table, each reduced to a
    // single number.
    std::function<std::int64_t(error_code&)> with_code;
    std::function<std::int64_t()> without_code;
  };
  // Adds the three fields so that process_cpu_clock fits the same signature. The lambdas below
  // capture this by reference, which is valid because it outlives the loop.
  const auto sum = [](const process_cpu_clock::times& t) { return t.real + t.user + t.system; };
  const row rows[] = {
      {"chrono::process_user_cpu_clock",
       [](error_code& ec) { return process_user_cpu_clock::now(ec).time_since_epoch().count(); },
       [] { return process_user_cpu_clock::now().time_since_epoch().count(); }},
      {"chrono::process_system_cpu_clock",
       [](error_code& ec) { return process_system_cpu_clock::now(ec).time_since_epoch().count(); },
       [] { return process_system_cpu_clock::now().time_since_epoch().count(); }},
      {"chrono::process_cpu_clock",
       [&](error_code& ec) { return sum(process_cpu_clock::now(ec).time_since_epoch().count()); },
       [&] { return sum(process_cpu_clock::now().time_since_epoch().count()); }},
  };
  for (const row& r : rows) {
    script().reset();
    // Non-zero times are scripted, so a result of 0 shows that the failure path was taken.
    script().clock_value = 5;
    script().process_user = 100;
    script().process_kernel = 100;
    script().process_error = 5;  // ERROR_ACCESS_DENIED
    script().process_failures = 1;
    error_code ec;
    EXPECT_EQ(r.with_code(ec), 0) << r.what_arg;
    expect_failure(ec, 5);
    // For the combined clock this shows that a failed process query ends the reading before the
    // real time is asked for.
    EXPECT_EQ(script().clock_calls.load(), 0u) << r.what_arg;

    // Each failure is used up by one call, so it is armed again before every further form.
    script().process_failures = 1;
    // The same wrapper serves both forms: handing it throw_on_error() in place of a real
    // error_code turns the report into an exception.
    const system_error e = thrown_by([&] { r.with_code(kelto::throw_on_error()); });
    EXPECT_EQ(e.code().value(), 5);
    EXPECT_EQ(std::string(e.what()), std::string(r.what_arg) + ": " + system_category().message(5));

    script().process_failures = 1;
    if (kelto::test::debug_flavour()) {
      EXPECT_DEATH(r.without_code(), "Kelto::Chrono - Internal Error");
    } else {
      EXPECT_EQ(r.without_code(), 0) << r.what_arg;
    }
  }
}

// ---- the thrown object -------------------------------------------------------------------------

TEST_F(ScriptedClocks, ThrownErrorIsCaughtByEveryHandlerOfTheWrapper) {
  using kelto::exception_detail::clone_base;
  using kelto::exception_detail::clone_impl;
  using kelto::exception_detail::error_info_injector;
  // Unlike the counted failures above, this flag stays down, so every call to fail() below throws.
  script().thread_ok = false;
  script().thread_error = 87;
  const auto fail = [] { thread_clock::now(kelto::throw_on_error()); };
  // EXPECT_THROW passes if a handler for the named type would catch the object. The list starts
  // with the full wrapper and moves on to its bases, each of which must be public and unambiguous
  // or its handler would not match.
  EXPECT_THROW(fail(), clone_impl<error_info_injector<system_error>>);
  EXPECT_THROW(fail(), error_info_injector<system_error>);
  EXPECT_THROW(fail(), system_error);
  EXPECT_THROW(fail(), std::runtime_error);
  EXPECT_THROW(fail(), std::exception);
  EXPECT_THROW(fail(), kelto::exception);
  EXPECT_THROW(fail(), clone_base);
  try {
    fail();
  } catch (const kelto::exception& e) {
    // No throw location is attached to the error, so the line keeps its -1 marker and both names
    // stay null. Code that prints them must allow for that.
    EXPECT_EQ(e.throw_line(), -1);
    EXPECT_EQ(e.throw_file(), nullptr);
    EXPECT_EQ(e.throw_function(), nullptr);
  }
}

}  // namespace

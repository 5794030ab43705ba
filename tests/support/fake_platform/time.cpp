/*
 * Answers the platform's clock and processor-time calls from one shared script, so a test decides
 * what a reading returns. The test sets values in the object that time() returns; the platform
 * functions read them, count calls and move some readings on by a step. Scripted failures leave
 * their code through set_last_error(), except for the run-time clock, which has an errno of its
 * own.
 */
#include "platform/time.hpp"
#include "fake_platform/fake_time.hpp"
#include "platform/error.hpp"

namespace kelto::fake {

void time_script::reset() {
  frequency_ok = true;
  frequency_error = 0;
  frequency = 10000000;
  counter = 0;
  counter_step = 0;
  counter_failures = 0;
  counter_error = 0;
  frequency_calls = 0;
  counter_calls = 0;
  file_time = 116444736000000000ull;
  thread_ok = true;
  thread_error = 0;
  thread_kernel = 0;
  thread_user = 0;
  thread_calls = 0;
  process_failures = 0;
  process_error = 0;
  process_kernel = 0;
  process_user = 0;
  process_kernel_step = 0;
  process_user_step = 0;
  process_calls = 0;
  clock_value = 0;
  clock_errno = 0;
  clock_calls = 0;
  sequence = 0;
  last_clock_sequence = 0;
  last_process_sequence = 0;
}

time_script& time() {
  static time_script script;
  return script;
}

namespace {
// Kept per thread, as errno is, so run_time_errno() must be called on the thread whose
// run_time_clock() call failed.
thread_local int fake_errno = 0;
}

}  // namespace kelto::fake

namespace kelto::platform {

bool performance_frequency(std::int64_t& frequency) noexcept {
  auto& script = fake::time();
  script.frequency_calls.fetch_add(1);
  if (!script.frequency_ok) {
    set_last_error(script.frequency_error);
    return false;
  }
  frequency = script.frequency;
  return true;
}

bool performance_counter(std::int64_t& counter) noexcept {
  auto& script = fake::time();
  script.counter_calls.fetch_add(1);
  // With counter_failures at 2, the next two calls fail and the third succeeds, with the counter
  // not yet moved.
  if (script.counter_failures > 0) {
    --script.counter_failures;
    set_last_error(script.counter_error);
    return false;
  }
  counter = script.counter;
  // Stepped after the reading: from 100 with a step of 5, successive calls give 100, 105, 110.
  script.counter += script.counter_step;
  return true;
}

std::uint64_t system_time_as_file_time() noexcept { return fake::time().file_time; }

bool thread_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  auto& script = fake::time();
  script.thread_calls.fetch_add(1);
  if (!script.thread_ok) {
    set_last_error(script.thread_error);
    return false;
  }
  kernel = script.thread_kernel;
  user = script.thread_user;
  return true;
}

bool process_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  auto& script = fake::time();
  script.process_calls.fetch_add(1);
  // Shares its numbering with run_time_clock(), so the larger of the two last sequences tells
  // which was called later. A failed call takes a number too.
  script.last_process_sequence = ++script.sequence;
  if (script.process_failures > 0) {
    --script.process_failures;
    set_last_error(script.process_error);
    return false;
  }
  kernel = script.process_kernel;
  user = script.process_user;
  script.process_kernel += script.process_kernel_step;
  script.process_user += script.process_user_step;
  return true;
}

std::int32_t run_time_clock() noexcept {
  auto& script = fake::time();
  script.clock_calls.fetch_add(1);
  script.last_clock_sequence = ++script.sequence;
  // Other values leave the thread's earlier errno in place.
  if (script.clock_value == -1) fake::fake_errno = script.clock_errno;
  return script.clock_value;
}

int run_time_errno() noexcept { return fake::fake_errno; }

}  // namespace kelto::platform

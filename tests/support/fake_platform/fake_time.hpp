// Scriptable stand-in for the platform's time services.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelto::fake {

struct time_script {
  // Performance counter: each read returns counter, then adds counter_step to it. The next
  // counter_failures reads fail with counter_error as the last error.
  bool frequency_ok = true;
  std::uint32_t frequency_error = 0;
  std::int64_t frequency = 10000000;
  std::int64_t counter = 0;
  std::int64_t counter_step = 0;
  int counter_failures = 0;
  std::uint32_t counter_error = 0;
  std::atomic<std::uint64_t> frequency_calls{0};
  std::atomic<std::uint64_t> counter_calls{0};

  // System time in 100 ns units since 1601; 116444736000000000 is 1970-01-01.
  std::uint64_t file_time = 116444736000000000ull;

  // Thread times (100 ns units); failing calls set thread_error as the last error.
  bool thread_ok = true;
  std::uint32_t thread_error = 0;
  std::uint64_t thread_kernel = 0;
  std::uint64_t thread_user = 0;
  std::atomic<std::uint64_t> thread_calls{0};

  // Process times (100 ns units): each successful read returns the values, then adds the steps.
  // The next process_failures reads fail with process_error as the last error.
  int process_failures = 0;
  std::uint32_t process_error = 0;
  std::uint64_t process_kernel = 0;
  std::uint64_t process_user = 0;
  std::uint64_t process_kernel_step = 0;
  std::uint64_t process_user_step = 0;
  std::atomic<std::uint64_t> process_calls{0};

  // clock(): returns clock_value; when that is -1, errno reads clock_errno.
  std::int32_t clock_value = 0;
  int clock_errno = 0;
  std::atomic<std::uint64_t> clock_calls{0};
  // Sequence number of the last clock() and process-times calls, to check their order.
  std::atomic<std::uint64_t> sequence{0};
  std::uint64_t last_clock_sequence = 0;
  std::uint64_t last_process_sequence = 0;

  void reset();
};

time_script& time();

}  // namespace kelto::fake

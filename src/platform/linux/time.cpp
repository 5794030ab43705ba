#include "platform/time.hpp"

#include <errno.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>

#include "platform/error.hpp"

namespace kelto::platform {
namespace {

constexpr std::int64_t nanoseconds_per_second = 1000000000;
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t file_time_of_1970 = 116444736000000000ull;

std::int64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
}

std::uint64_t to_100ns(const timeval& t) noexcept {
  return static_cast<std::uint64_t>(t.tv_sec) * 10000000u +
         static_cast<std::uint64_t>(t.tv_usec) * 10u;
}

// The run-time's clock() counts from process start. The loader runs this initialiser before the
// application's main, as the Windows run-time takes its start stamp during its own start-up.
const std::int64_t process_start_ns = monotonic_ns();

// getrusage only fails for a bad argument; report what GetThreadTimes would say for a bad handle.
std::uint32_t windows_error_for(int error) noexcept {
  return error == EFAULT ? error_invalid_address : error_invalid_parameter;
}

}  // namespace

// The counter is CLOCK_MONOTONIC in nanoseconds: one tick per nanosecond.
bool performance_frequency(std::int64_t& frequency) noexcept {
  frequency = nanoseconds_per_second;
  return true;
}

bool performance_counter(std::int64_t& counter) noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    set_last_error(error_not_supported);
    return false;
  }
  counter = static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second + now.tv_nsec;
  return true;
}

std::uint64_t system_time_as_file_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return file_time_of_1970 +
         static_cast<std::uint64_t>(static_cast<std::int64_t>(now.tv_sec) * 10000000 +
                                    now.tv_nsec / 100);
}

bool thread_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) {
    set_last_error(windows_error_for(errno));
    return false;
  }
  kernel = to_100ns(usage.ru_stime);
  user = to_100ns(usage.ru_utime);
  return true;
}

bool process_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    set_last_error(windows_error_for(errno));
    return false;
  }
  kernel = to_100ns(usage.ru_stime);
  user = to_100ns(usage.ru_utime);
  return true;
}

std::int32_t run_time_clock() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;  // errno set by clock_gettime
  const std::int64_t elapsed_ms = (static_cast<std::int64_t>(now.tv_sec) * nanoseconds_per_second +
                                   now.tv_nsec - process_start_ns) /
                                  1000000;
  // A 32-bit count of milliseconds runs out after 24.8 days, as the Windows run-time's does.
  if (elapsed_ms > INT32_MAX) {
    errno = ERANGE;
    return -1;
  }
  return static_cast<std::int32_t>(elapsed_ms);
}

int run_time_errno() noexcept { return errno; }

}  // namespace kelto::platform

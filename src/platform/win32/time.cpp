/*
 * Answers time queries from Win32 and the C run-time, joining each FILETIME into one 64-bit count
 * of 100 ns units. The functions that return bool write their outputs only after the system call
 * succeeds, so the caller's variables are untouched on failure.
 */
#include "platform/time.hpp"

#include <errno.h>
#include <time.h>
#include <windows.h>

namespace kelto::platform {
namespace {

// Joined by shifting because a FILETIME is only 4-byte aligned: high 1 and low 5 give 4294967301.
std::uint64_t from_file_time(const FILETIME& t) noexcept {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

bool performance_frequency(std::int64_t& frequency) noexcept {
  LARGE_INTEGER value;
  if (!QueryPerformanceFrequency(&value)) return false;
  frequency = value.QuadPart;
  return true;
}

bool performance_counter(std::int64_t& counter) noexcept {
  LARGE_INTEGER value;
  if (!QueryPerformanceCounter(&value)) return false;
  counter = value.QuadPart;
  return true;
}

std::uint64_t system_time_as_file_time() noexcept {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return from_file_time(now);
}

bool thread_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  FILETIME creation, exit, kernel_time, user_time;
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel_time, &user_time)) return false;
  kernel = from_file_time(kernel_time);
  user = from_file_time(user_time);
  return true;
}

bool process_times(std::uint64_t& kernel, std::uint64_t& user) noexcept {
  FILETIME creation, exit, kernel_time, user_time;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel_time, &user_time))
    return false;
  kernel = from_file_time(kernel_time);
  user = from_file_time(user_time);
  return true;
}

// clock_t is a 32-bit long on Windows, so the cast keeps the value, the -1 of a failure included.
std::int32_t run_time_clock() noexcept { return static_cast<std::int32_t>(clock()); }

int run_time_errno() noexcept { return errno; }

}  // namespace kelto::platform

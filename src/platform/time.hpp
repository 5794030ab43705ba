// Time services: the performance counter, the system time, the processor times of the calling
// thread and of the process, and the run-time library's clock().
#pragma once

#include <cerrno>
#include <cstdint>

namespace kelto::platform {

// QueryPerformanceFrequency: counts per second of the performance counter. False on failure
// (last_error() tells why); frequency is then unspecified.
bool performance_frequency(std::int64_t& frequency) noexcept;

// QueryPerformanceCounter: the counter's current value. False on failure (last_error() tells why).
bool performance_counter(std::int64_t& counter) noexcept;

// GetSystemTimeAsFileTime: 100 ns intervals since 1601-01-01 00:00:00 UTC.
std::uint64_t system_time_as_file_time() noexcept;

// GetThreadTimes(GetCurrentThread()): kernel and user time of the calling thread in 100 ns units.
// False on failure (last_error() tells why).
bool thread_times(std::uint64_t& kernel, std::uint64_t& user) noexcept;

// GetProcessTimes(GetCurrentProcess()): kernel and user time of the whole process in 100 ns
// units. False on failure (last_error() tells why).
bool process_times(std::uint64_t& kernel, std::uint64_t& user) noexcept;

// The run-time library's clock(): 1 ms ticks of real time since the process started, as the
// Windows run-time counts them (not processor time). -1 on failure, with run_time_errno() set.
std::int32_t run_time_clock() noexcept;

// The calling thread's errno, as the run-time library left it.
int run_time_errno() noexcept;

// The value that stands for a clock() failure that left errno at 0 (its count of milliseconds ran
// past 32 bits): one whose text in this target's message table says so. Windows reads a
// run-time errno value as a Win32 code (ERANGE would read "Wrong disk").
#if defined(_WIN32)
inline constexpr int clock_overflow_error = 534;  // ERROR_ARITHMETIC_OVERFLOW
#else
inline constexpr int clock_overflow_error = EOVERFLOW;
#endif

}  // namespace kelto::platform

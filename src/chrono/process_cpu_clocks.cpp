// The process clocks: clock()'s real time, user and kernel time, and all three at once.
#include "kelto/chrono/process_cpu_clocks.hpp"

#include <cstdint>

#include "common/debug_assert.hpp"
#include "kelto/system/system_error.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace kelto::chrono {
namespace {

// A reading of 1500 ticks becomes 1500000000 ns. The constant is 64-bit, so the product does not
// overflow the 32-bit type the ticks arrive in.
constexpr std::int64_t nanoseconds_per_clock_tick = 1000000;  // clock() counts milliseconds

// Both counts are in units of 100 ns and start at zero.
struct times_100ns {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The kernel count goes first. Both arguments have the same type, so swapping them would still
// compile and would silently exchange user and system time in the three clocks that read through
// here.
bool read_process_times(times_100ns& times) noexcept {
  return platform::process_times(times.kernel, times.user);
}

// 25 units become 2500 ns. The signed 64-bit result has room for about 292 years of processor
// time.
std::int64_t to_ns(std::uint64_t units_100ns) noexcept {
  return static_cast<std::int64_t>(units_100ns) * 100;
}

}  // namespace

const bool process_real_cpu_clock::is_steady = true;
const bool process_user_cpu_clock::is_steady = true;
const bool process_system_cpu_clock::is_steady = true;
const bool process_cpu_clock::is_steady = true;

// The argument is unnamed and nothing is copied: assignment leaves the target as it was. The three
// operators below behave the same way.
process_real_cpu_clock& process_real_cpu_clock::operator=(const process_real_cpu_clock&) noexcept {
  return *this;
}
process_user_cpu_clock& process_user_cpu_clock::operator=(const process_user_cpu_clock&) noexcept {
  return *this;
}
process_system_cpu_clock& process_system_cpu_clock::operator=(
    const process_system_cpu_clock&) noexcept {
  return *this;
}
process_cpu_clock& process_cpu_clock::operator=(const process_cpu_clock&) noexcept { return *this; }

// There is no channel for an error here. The debug flavour ends the process on -1, while the
// release flavour carries on and returns -1000000 ns, not the default time point that the user and
// system clocks return.
process_real_cpu_clock::time_point process_real_cpu_clock::now() noexcept {
  const std::int32_t ticks = platform::run_time_clock();
  if (ticks == -1) KELTO_DEBUG_FAIL("Kelto::Chrono - Internal Error");
  // A failure is scaled like any count: -1 ms.
  return time_point(duration(static_cast<rep>(ticks) * nanoseconds_per_clock_tick));
}

process_real_cpu_clock::time_point process_real_cpu_clock::now(system::error_code& ec) {
  const std::int32_t ticks = platform::run_time_clock();
  if (ticks == -1) {
    // The run-time does not always set errno when clock() gives up (its 32-bit count of
    // milliseconds running out is the usual cause): a failure must never read as success.
    const int error = platform::run_time_errno();
    system::detail::report_error(ec, error != 0 ? error : platform::clock_overflow_error,
                                 "chrono::process_real_cpu_clock");
    return time_point();
  }
  // Clearing on success keeps an error left in ec by an earlier call from being taken for this
  // one's.
  system::detail::clear_error(ec);
  return time_point(duration(static_cast<rep>(ticks) * nanoseconds_per_clock_tick));
}

process_user_cpu_clock::time_point process_user_cpu_clock::now() noexcept {
  times_100ns times;
  // In the release flavour the failure check compiles to nothing, so the return below is what
  // keeps a failed reading from being used.
  if (!read_process_times(times)) {
    KELTO_DEBUG_FAIL("Kelto::Chrono - Internal Error");
    return time_point();
  }
  return time_point(duration(to_ns(times.user)));
}

process_user_cpu_clock::time_point process_user_cpu_clock::now(system::error_code& ec) {
  times_100ns times;
  if (!read_process_times(times)) {
    // The platform's error is fetched straight after the failed call, before another call can
    // replace it.
    system::detail::report_error(ec, static_cast<int>(platform::last_error()),
                                 "chrono::process_user_cpu_clock");
    return time_point();
  }
  system::detail::clear_error(ec);
  return time_point(duration(to_ns(times.user)));
}

process_system_cpu_clock::time_point process_system_cpu_clock::now() noexcept {
  times_100ns times;
  if (!read_process_times(times)) {
    KELTO_DEBUG_FAIL("Kelto::Chrono - Internal Error");
    return time_point();
  }
  // System time is the kernel half of the same reading that the user clock takes.
  return time_point(duration(to_ns(times.kernel)));
}

process_system_cpu_clock::time_point process_system_cpu_clock::now(system::error_code& ec) {
  times_100ns times;
  if (!read_process_times(times)) {
    system::detail::report_error(ec, static_cast<int>(platform::last_error()),
                                 "chrono::process_system_cpu_clock");
    return time_point();
  }
  system::detail::clear_error(ec);
  return time_point(duration(to_ns(times.kernel)));
}

// One call supplies the user and kernel parts, so those two belong to the same reading. If it
// fails, the real clock is not consulted at all.
process_cpu_clock::time_point process_cpu_clock::now() noexcept {
  times_100ns times;
  if (!read_process_times(times)) {
    KELTO_DEBUG_FAIL("Kelto::Chrono - Internal Error");
    return time_point();
  }
  // The real part is read after the process times.
  const std::int64_t real = process_real_cpu_clock::now().time_since_epoch().count();
  // The parts are stored as real, user, system, whereas the platform call delivers kernel before
  // user. With 30 user and 20 kernel units, the last two parts are 3000 and 2000 ns.
  return time_point(duration(rep(real, to_ns(times.user), to_ns(times.kernel))));
}

process_cpu_clock::time_point process_cpu_clock::now(system::error_code& ec) {
  times_100ns times;
  if (!read_process_times(times)) {
    system::detail::report_error(ec, static_cast<int>(platform::last_error()),
                                 "chrono::process_cpu_clock");
    return time_point();
  }
  system::detail::clear_error(ec);
  const std::int64_t real = process_real_cpu_clock::now().time_since_epoch().count();
  return time_point(duration(rep(real, to_ns(times.user), to_ns(times.kernel))));
}

}  // namespace kelto::chrono

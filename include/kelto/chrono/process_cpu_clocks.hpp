// Clocks of the whole process, in nanoseconds: real time as the run-time library's clock() counts
// it (milliseconds since the process started), user and kernel processor time, and all three read
// at once.
#pragma once

#include <cstdint>

#include "kelto/chrono/api.hpp"
#include "kelto/chrono/duration.hpp"
#include "kelto/chrono/process_times.hpp"
#include "kelto/system/error_code.hpp"

namespace kelto::chrono {

/// Real time of the process as clock() counts it, in nanoseconds. A failing clock() reads as -1 ms
/// (-1,000,000 ns) in the form without error_code; the form with one reports errno, what-argument
/// "chrono::process_real_cpu_clock".
class process_real_cpu_clock {
 public:
  /// Tick count type.
  using rep = std::int64_t;
  /// One tick is a nanosecond.
  using period = nano;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<process_real_cpu_clock, duration>;
  /// True: readings never go back.
  KELTO_CHRONO_API static const bool is_steady;

  process_real_cpu_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  process_real_cpu_clock(const process_real_cpu_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API process_real_cpu_clock& operator=(const process_real_cpu_clock&) noexcept;

  /// Real time elapsed as clock() counts it; -1,000,000 ns when clock() fails.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// Real time elapsed as clock() counts it. On failure stores errno in `ec` and returns
  /// time_point() (or throws system_error when `ec` is kelto::throw_on_error()).
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

/// User-mode processor time of the process, in nanoseconds. Failure value: the system's last
/// error; what-argument "chrono::process_user_cpu_clock".
class process_user_cpu_clock {
 public:
  /// Tick count type.
  using rep = std::int64_t;
  /// One tick is a nanosecond.
  using period = nano;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<process_user_cpu_clock, duration>;
  /// True: readings never go back.
  KELTO_CHRONO_API static const bool is_steady;

  process_user_cpu_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  process_user_cpu_clock(const process_user_cpu_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API process_user_cpu_clock& operator=(const process_user_cpu_clock&) noexcept;

  /// User processor time used so far by the process; time_point() on failure.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// The current reading. On failure stores the failure value in `ec` and returns time_point()
  /// (or throws system_error when `ec` is kelto::throw_on_error()); clears `ec` on success.
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

/// Kernel-mode processor time of the process, in nanoseconds. Failure value: the system's last
/// error; what-argument "chrono::process_system_cpu_clock".
class process_system_cpu_clock {
 public:
  /// Tick count type.
  using rep = std::int64_t;
  /// One tick is a nanosecond.
  using period = nano;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<process_system_cpu_clock, duration>;
  /// True: readings never go back.
  KELTO_CHRONO_API static const bool is_steady;

  process_system_cpu_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  process_system_cpu_clock(const process_system_cpu_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API process_system_cpu_clock& operator=(const process_system_cpu_clock&) noexcept;

  /// Kernel processor time used so far by the process; time_point() on failure.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// The current reading. On failure stores the failure value in `ec` and returns time_point()
  /// (or throws system_error when `ec` is kelto::throw_on_error()); clears `ec` on success.
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

/// Real, user and system time from one process-times reading and one clock() call. The real part
/// comes from process_real_cpu_clock::now() without error_code, so a failing clock() shows as a
/// real part of -1,000,000 ns and is not reported through ec. Failure value of the process-times
/// query: the system's last error; what-argument "chrono::process_cpu_clock".
class process_cpu_clock {
 public:
  /// The real, user and system counts of one reading.
  using times = process_times<std::int64_t>;
  /// Tick count type: three counts, real, user and system.
  using rep = times;
  /// One tick is a nanosecond.
  using period = nano;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<process_cpu_clock, duration>;
  /// True: readings never go back.
  KELTO_CHRONO_API static const bool is_steady;

  process_cpu_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  process_cpu_clock(const process_cpu_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API process_cpu_clock& operator=(const process_cpu_clock&) noexcept;

  /// Real, user and system time of the process read at once; time_point() on failure.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// The current reading. On failure stores the failure value in `ec` and returns time_point()
  /// (or throws system_error when `ec` is kelto::throw_on_error()); clears `ec` on success.
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

}  // namespace kelto::chrono

// The calendar clock and the steady nanosecond clock.
//
//   kelto::chrono::steady_clock::time_point start = kelto::chrono::steady_clock::now();
//   ...
//   kelto::chrono::nanoseconds spent = kelto::chrono::steady_clock::now() - start;
//
// Each now() comes in two forms. The one without an error_code never throws: a failure gives the
// zero time point. The one with an error_code& stores the failure in it, or throws
// kelto::system::system_error when given kelto::throw_on_error().
#pragma once

#include <cstdint>
#include <ctime>

#include "kelto/chrono/api.hpp"
#include "kelto/chrono/duration.hpp"
#include "kelto/system/error_code.hpp"

namespace kelto::chrono {

/// Calendar time in 100 ns units since 1970-01-01 00:00:00 UTC. Not steady: the system time may
/// be set back.
class system_clock {
 public:
  /// Tick count type.
  using rep = std::int64_t;
  /// One tick is 100 nanoseconds.
  using period = ratio<1, 10000000>;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<system_clock, duration>;
  /// False: the system time may be set back.
  KELTO_CHRONO_API static const bool is_steady;

  system_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  system_clock(const system_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API system_clock& operator=(const system_clock&) noexcept;

  /// The current calendar time; never fails.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// The current calendar time. Never fails; clears ec unless it is the throw marker.
  KELTO_CHRONO_API static time_point now(system::error_code& ec);

  /// Whole seconds since 1970, truncated toward zero.
  KELTO_CHRONO_API static std::time_t to_time_t(const time_point& t) noexcept;
  /// The time point `t` seconds after 1970; out-of-range products wrap (no check).
  KELTO_CHRONO_API static time_point from_time_t(std::time_t t) noexcept;
};

/// Nanoseconds from the origin of the performance counter; never goes back.
class steady_clock {
 public:
  /// Tick count type.
  using rep = std::int64_t;
  /// One tick is a nanosecond.
  using period = nano;
  /// Length of time on this clock.
  using duration = chrono::duration<rep, period>;
  /// A reading of this clock.
  using time_point = chrono::time_point<steady_clock, duration>;
  /// True: readings never go back.
  KELTO_CHRONO_API static const bool is_steady;

  steady_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  steady_clock(const steady_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API steady_clock& operator=(const steady_clock&) noexcept;

  /// The current counter reading; time_point() on failure.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// The current counter reading. Failure values: 50 (ERROR_NOT_SUPPORTED) when the counter
  /// frequency is unusable, the system's last error when the counter read fails; what-argument
  /// "chrono::steady_clock". On failure returns time_point().
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

}  // namespace kelto::chrono

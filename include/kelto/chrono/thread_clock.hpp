// Processor time (user plus kernel) used by the calling thread, in nanoseconds.
#pragma once

#include <cstdint>

#include "kelto/chrono/api.hpp"
#include "kelto/chrono/duration.hpp"
#include "kelto/system/error_code.hpp"

namespace kelto::chrono {

/// Clock of the processor time (user plus kernel) used by the calling thread, in nanoseconds.
class thread_clock {
 public:
  using rep = std::int64_t;                                       ///< Tick count type.
  using period = nano;                                            ///< One tick is a nanosecond.
  using duration = chrono::duration<rep, period>;                 ///< Nanoseconds of thread time.
  using time_point = chrono::time_point<thread_clock, duration>;  ///< A reading of this clock.
  /// True: a thread's processor time never goes back.
  KELTO_CHRONO_API static const bool is_steady;

  thread_clock() noexcept = default;
  /// The clock has no state; copying does nothing.
  thread_clock(const thread_clock&) noexcept = default;
  /// The clock has no state; assigning does nothing.
  KELTO_CHRONO_API thread_clock& operator=(const thread_clock&) noexcept;

  /// Processor time used so far by the calling thread; time_point() on failure.
  KELTO_CHRONO_API static time_point now() noexcept;
  /// Processor time used so far by the calling thread. On failure sets `ec` to the system's last
  /// error and returns time_point(); given kelto::throw_on_error(), throws system_error
  /// (what-argument "chrono::thread_clock") instead.
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

}  // namespace kelto::chrono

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

// A failing clock() reads as -1 ms (-1,000,000 ns) in the form without error_code; the form with
// one reports errno, what-argument "chrono::process_real_cpu_clock".
class process_real_cpu_clock {
 public:
  using rep = std::int64_t;
  using period = nano;
  using duration = chrono::duration<rep, period>;
  using time_point = chrono::time_point<process_real_cpu_clock, duration>;
  KELTO_CHRONO_API static const bool is_steady;

  process_real_cpu_clock() noexcept = default;
  process_real_cpu_clock(const process_real_cpu_clock&) noexcept = default;
  KELTO_CHRONO_API process_real_cpu_clock& operator=(const process_real_cpu_clock&) noexcept;

  KELTO_CHRONO_API static time_point now() noexcept;
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

// Failure value: the system's last error; what-argument "chrono::process_user_cpu_clock".
class process_user_cpu_clock {
 public:
  using rep = std::int64_t;
  using period = nano;
  using duration = chrono::duration<rep, period>;
  using time_point = chrono::time_point<process_user_cpu_clock, duration>;
  KELTO_CHRONO_API static const bool is_steady;

  process_user_cpu_clock() noexcept = default;
  process_user_cpu_clock(const process_user_cpu_clock&) noexcept = default;
  KELTO_CHRONO_API process_user_cpu_clock& operator=(const process_user_cpu_clock&) noexcept;

  KELTO_CHRONO_API static time_point now() noexcept;
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

// Failure value: the system's last error; what-argument "chrono::process_system_cpu_clock".
class process_system_cpu_clock {
 public:
  using rep = std::int64_t;
  using period = nano;
  using duration = chrono::duration<rep, period>;
  using time_point = chrono::time_point<process_system_cpu_clock, duration>;
  KELTO_CHRONO_API static const bool is_steady;

  process_system_cpu_clock() noexcept = default;
  process_system_cpu_clock(const process_system_cpu_clock&) noexcept = default;
  KELTO_CHRONO_API process_system_cpu_clock& operator=(const process_system_cpu_clock&) noexcept;

  KELTO_CHRONO_API static time_point now() noexcept;
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

// Real, user and system time from one process-times reading and one clock() call. The real part
// comes from process_real_cpu_clock::now() without error_code, so a failing clock() shows as a
// real part of -1,000,000 ns and is not reported through ec. Failure value of the process-times
// query: the system's last error; what-argument "chrono::process_cpu_clock".
class process_cpu_clock {
 public:
  using times = process_times<std::int64_t>;
  using rep = times;
  using period = nano;
  using duration = chrono::duration<rep, period>;
  using time_point = chrono::time_point<process_cpu_clock, duration>;
  KELTO_CHRONO_API static const bool is_steady;

  process_cpu_clock() noexcept = default;
  process_cpu_clock(const process_cpu_clock&) noexcept = default;
  KELTO_CHRONO_API process_cpu_clock& operator=(const process_cpu_clock&) noexcept;

  KELTO_CHRONO_API static time_point now() noexcept;
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

}  // namespace kelto::chrono

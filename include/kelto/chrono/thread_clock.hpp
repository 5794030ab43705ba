// Processor time (user plus kernel) used by the calling thread, in nanoseconds.
#pragma once

#include <cstdint>

#include "kelto/chrono/api.hpp"
#include "kelto/chrono/duration.hpp"
#include "kelto/system/error_code.hpp"

namespace kelto::chrono {

class thread_clock {
 public:
  using rep = std::int64_t;
  using period = nano;
  using duration = chrono::duration<rep, period>;
  using time_point = chrono::time_point<thread_clock, duration>;
  KELTO_CHRONO_API static const bool is_steady;

  thread_clock() noexcept = default;
  thread_clock(const thread_clock&) noexcept = default;
  KELTO_CHRONO_API thread_clock& operator=(const thread_clock&) noexcept;

  KELTO_CHRONO_API static time_point now() noexcept;
  // Failure value: the system's last error; what-argument "chrono::thread_clock".
  KELTO_CHRONO_API static time_point now(system::error_code& ec);
};

}  // namespace kelto::chrono

#pragma once

#include "kelto/timer/timer.hpp"

namespace kelto::timer::detail {

// One reading: wall time from the steady clock, user and kernel time of the process (-1 each when
// the process times cannot be read).
cpu_times sample_cpu_times() noexcept;

}  // namespace kelto::timer::detail

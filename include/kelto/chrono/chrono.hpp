// All clocks of kelto_chrono and the types they use.
#pragma once

#include "kelto/chrono/duration.hpp"
#include "kelto/chrono/process_cpu_clocks.hpp"
#include "kelto/chrono/process_times.hpp"
#include "kelto/chrono/system_clocks.hpp"
#include "kelto/chrono/thread_clock.hpp"
#include "kelto/ratio.hpp"

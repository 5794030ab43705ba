// thread_clock: user plus kernel time of the calling thread.
#include "kelto/chrono/thread_clock.hpp"

#include <cstdint>

#include "common/debug_assert.hpp"
#include "kelto/system/system_error.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace kelto::chrono {

const bool thread_clock::is_steady = true;

thread_clock& thread_clock::operator=(const thread_clock&) noexcept { return *this; }

// A failed reading ends the process in the debug flavour and gives a default time point in the
// release flavour.
thread_clock::time_point thread_clock::now() noexcept {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  if (!platform::thread_times(kernel, user)) {
    KELTO_DEBUG_FAIL("Kelto::Chrono - Internal Error");
    return time_point();
  }
  // Each count is in 100 ns units and is scaled before the sum: 3 kernel and 2 user units give 300
  // + 200 = 500 ns.
  return time_point(duration(static_cast<rep>(kernel) * 100 + static_cast<rep>(user) * 100));
}

thread_clock::time_point thread_clock::now(system::error_code& ec) {
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  if (!platform::thread_times(kernel, user)) {
    // The platform's error is read at once, before a later call can overwrite it.
    system::detail::report_error(ec, static_cast<int>(platform::last_error()),
                                 "chrono::thread_clock");
    return time_point();
  }
  system::detail::clear_error(ec);
  return time_point(duration(static_cast<rep>(kernel) * 100 + static_cast<rep>(user) * 100));
}

}  // namespace kelto::chrono

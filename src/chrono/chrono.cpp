// system_clock and steady_clock.
#include <cstdint>

#include "common/debug_assert.hpp"
#include "kelto/chrono/system_clocks.hpp"
#include "kelto/system/system_error.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace kelto::chrono {
namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t file_time_of_1970 = 116444736000000000ull;
constexpr std::int64_t system_ticks_per_second = 10000000;
constexpr int counter_read_attempts = 4;

// Nanoseconds per counter tick, queried afresh on every reading: the frequency is never cached.
// 0.0 when the frequency cannot be used. A frequency of 0 from a successful query counts as
// unusable too: its reciprocal would be infinite and turn every reading into an undefined
// conversion instead of a reported failure.
double nanosecs_per_tic() noexcept {
  std::int64_t frequency = 0;
  if (!platform::performance_frequency(frequency) || frequency <= 0) return 0.0;
  return 1000000000.0 / static_cast<double>(frequency);
}

// Truncates toward zero, never to the nearest nanosecond.
steady_clock::time_point to_time_point(std::int64_t counter, double nanosecs_per_tic) noexcept {
  return steady_clock::time_point(steady_clock::duration(
      static_cast<steady_clock::rep>(static_cast<double>(counter) * nanosecs_per_tic)));
}

}  // namespace

const bool system_clock::is_steady = false;

system_clock& system_clock::operator=(const system_clock&) noexcept { return *this; }

system_clock::time_point system_clock::now() noexcept {
  // Times before 1970 wrap to negative counts.
  const std::uint64_t since_1970 = platform::system_time_as_file_time() - file_time_of_1970;
  return time_point(duration(static_cast<rep>(since_1970)));
}

system_clock::time_point system_clock::now(system::error_code& ec) {
  system::detail::clear_error(ec);
  return now();
}

std::time_t system_clock::to_time_t(const time_point& t) noexcept {
  return static_cast<std::time_t>(t.time_since_epoch().count() / system_ticks_per_second);
}

system_clock::time_point system_clock::from_time_t(std::time_t t) noexcept {
  // No range check: a product beyond 64 bits wraps, computed unsigned so the wrap is defined.
  const std::uint64_t count =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(t)) * system_ticks_per_second;
  return time_point(duration(static_cast<rep>(count)));
}

const bool steady_clock::is_steady = true;

steady_clock& steady_clock::operator=(const steady_clock&) noexcept { return *this; }

steady_clock::time_point steady_clock::now() noexcept {
  const double per_tic = nanosecs_per_tic();
  if (!(per_tic > 0.0)) {
    KELTO_DEBUG_FAIL("Kelto::Chrono - get_nanosecs_per_tic Internal Error");
    return time_point();
  }
  std::int64_t counter = 0;
  for (int attempt = 1; !platform::performance_counter(counter); ++attempt) {
    if (attempt == counter_read_attempts) {
      KELTO_DEBUG_FAIL("Kelto::Chrono - QueryPerformanceCounter Internal Error");
      return time_point();
    }
  }
  return to_time_point(counter, per_tic);
}

steady_clock::time_point steady_clock::now(system::error_code& ec) {
  const double per_tic = nanosecs_per_tic();
  std::int64_t counter = 0;
  if (!(per_tic > 0.0)) {
    system::detail::report_error(ec, static_cast<int>(platform::error_not_supported),
                                 "chrono::steady_clock");
    return time_point();
  }
  if (!platform::performance_counter(counter)) {
    system::detail::report_error(ec, static_cast<int>(platform::last_error()),
                                 "chrono::steady_clock");
    return time_point();
  }
  system::detail::clear_error(ec);
  return to_time_point(counter, per_tic);
}

}  // namespace kelto::chrono

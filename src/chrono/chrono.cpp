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

// The counter frequency in counts per second, queried afresh on every reading: it is never
// cached. False when it cannot be used: the query failed, or it gave no positive frequency (a zero
// frequency would make the tick length infinite and every reading an undefined conversion instead
// of a reported failure).
bool usable_frequency(std::int64_t& frequency) noexcept {
  return platform::performance_frequency(frequency) && frequency > 0;
}

// The counter in double precision times the nanoseconds per tick in double precision, truncated
// toward zero, never rounded to the nearest nanosecond. For the usual frequencies the tick length
// is exact (1e9 / 1e9 = 1.0, 1e9 / 1e7 = 100.0), and as long as the product stays within 2^53 every
// step of that double arithmetic is exact too: the integer result is then the same number, without
// the division and conversions that would otherwise delay every reading.
steady_clock::time_point to_time_point(std::int64_t counter, std::int64_t frequency) noexcept {
  constexpr std::int64_t exact_in_double = std::int64_t{1} << 53;
  using duration = steady_clock::duration;
  if (frequency == 1000000000 && counter <= exact_in_double && counter >= -exact_in_double) {
    return steady_clock::time_point(duration(counter));
  }
  if (frequency == 10000000 && counter <= exact_in_double / 100 &&
      counter >= -exact_in_double / 100) {
    return steady_clock::time_point(duration(counter * 100));
  }
  const double nanosecs_per_tic = 1000000000.0 / static_cast<double>(frequency);
  return steady_clock::time_point(
      duration(static_cast<steady_clock::rep>(static_cast<double>(counter) * nanosecs_per_tic)));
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
  std::int64_t frequency = 0;
  if (!usable_frequency(frequency)) {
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
  return to_time_point(counter, frequency);
}

steady_clock::time_point steady_clock::now(system::error_code& ec) {
  std::int64_t frequency = 0;
  std::int64_t counter = 0;
  if (!usable_frequency(frequency)) {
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
  return to_time_point(counter, frequency);
}

}  // namespace kelto::chrono

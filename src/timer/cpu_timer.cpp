/*
 * Measures the wall, user and kernel time of the process as the difference of two readings. times_
 * holds the start reading while the timer runs and the elapsed times once it is stopped;
 * is_stopped_ tells which, so the two have to change together. stop() turns the start reading into
 * a result, and resume() turns a result back into a start reading.
 */
#include <cstdint>

#include "kelto/chrono/system_clocks.hpp"
#include "kelto/timer/timer.hpp"
#include "platform/time.hpp"
#include "timer/sample.hpp"

namespace kelto::timer {
namespace detail {

cpu_times sample_cpu_times() noexcept {
  cpu_times times;
  times.wall = chrono::steady_clock::now().time_since_epoch().count();
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
  if (platform::process_times(kernel, user)) {
    // The factor 100 turns the counts into nanoseconds: a count of 25 becomes 2500.
    times.user = static_cast<nanosecond_type>(user) * 100;
    times.system = static_cast<nanosecond_type>(kernel) * 100;
  } else {
    // If both readings of a measurement fail, the difference is -1 - -1 = 0.
    times.user = -1;
    times.system = -1;
  }
  return times;
}

}  // namespace detail

namespace {

// Differences wrap instead of overflowing: a failed reading (-1) may meet any start value.
nanosecond_type difference(nanosecond_type a, nanosecond_type b) noexcept {
  return static_cast<nanosecond_type>(static_cast<std::uint64_t>(a) -
                                      static_cast<std::uint64_t>(b));
}

cpu_times difference(const cpu_times& a, const cpu_times& b) noexcept {
  cpu_times result;
  result.wall = difference(a.wall, b.wall);
  result.user = difference(a.user, b.user);
  result.system = difference(a.system, b.system);
  return result;
}

}  // namespace

cpu_timer::cpu_timer() noexcept { start(); }

cpu_timer& cpu_timer::operator=(const cpu_timer& other) noexcept {
  times_ = other.times_;
  is_stopped_ = other.is_stopped_;
  return *this;
}

bool cpu_timer::is_stopped() const noexcept { return is_stopped_; }

cpu_times cpu_timer::elapsed() const noexcept {
  if (is_stopped_) return times_;
  return difference(detail::sample_cpu_times(), times_);
}

std::string cpu_timer::format(short places, const std::string& format) const {
  return timer::format(elapsed(), places, format);
}

std::string cpu_timer::format(short places) const { return timer::format(elapsed(), places); }

void cpu_timer::start() noexcept {
  is_stopped_ = false;
  times_ = detail::sample_cpu_times();
}

void cpu_timer::stop() noexcept {
  // A second stop() must not subtract again: times_ is already a result, no longer a start
  // reading.
  if (is_stopped_) return;
  is_stopped_ = true;
  times_ = difference(detail::sample_cpu_times(), times_);
}

void cpu_timer::resume() noexcept {
  if (!is_stopped_) return;
  const cpu_times measured = times_;
  start();
  // Moves the new start back by what was measured before. With 30 measured and a reading of 100
  // the start becomes 70, so elapsed() at 150 gives 80: the earlier 30 and the 50 since.
  times_ = difference(times_, measured);
}

}  // namespace kelto::timer

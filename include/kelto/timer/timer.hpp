/// \file
/// CPU timers: elapsed wall time, user-mode and kernel-mode processor time of the whole process,
/// and one-line reports of them.
///
///     kelto::timer::cpu_timer timer;
///     ... work ...
///     std::string line = timer.format(3);  // " 0.512s wall, 0.480s user + 0.020s system = ..."
///
///     {
///       kelto::timer::auto_cpu_timer t;  // writes its report to std::cout when it goes out of
///       scope
///       ... work ...
///     }
///
/// The directives of a report's format are listed at kelto::timer::format().
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "kelto/timer/api.hpp"

namespace kelto::timer {

/// A count of nanoseconds.
using nanosecond_type = std::int64_t;

/// Wall, user-mode and kernel-mode processor time, in nanoseconds.
struct cpu_times {
  nanosecond_type wall = 0;    ///< Elapsed real time.
  nanosecond_type user = 0;    ///< User-mode processor time of the process.
  nanosecond_type system = 0;  ///< Kernel-mode processor time of the process.

  /// Sets all three times to 0.
  void clear() noexcept { wall = user = system = 0; }
};

/// Decimal places of a report when none are given.
inline constexpr short default_places = 6;

/// The report text for `times`; format errors of the stream escape as std::ios_base::failure.
///
/// \param times  the times to report.
/// \param places decimal places of every figure of seconds, in fixed notation (above 9 counts as
///               9, a negative number as default_places).
/// \param format the report, copied as it is except for these directives:
///   - <tt>\%w</tt> wall seconds;
///   - <tt>\%u</tt> user-mode CPU seconds of the process;
///   - <tt>\%s</tt> kernel-mode (system) CPU seconds of the process;
///   - <tt>\%t</tt> user + system seconds;
///   - <tt>\%p</tt> user + system as a percentage of wall, one decimal (`n/a` unless both
///     exceed 1 ms).
///
///   Any other character, including a `%` before anything else, is written as it is (there is no
///   escape: `%%` writes two percent signs). The format ends at its first NUL character. The
///   default format is `" %ws wall, %us user + %ss system = %ts CPU (%p%)\n"`.
KELTO_TIMER_API std::string format(const cpu_times& times, short places, const std::string& format);
/// The same in the default format " %ws wall, %us user + %ss system = %ts CPU (%p%)\n".
KELTO_TIMER_API std::string format(const cpu_times& times, short places = default_places);

/// Measures from construction or start() until stop(); stop() and resume() pause and continue.
/// Wall time comes from kelto::chrono::steady_clock; if the process times cannot be read, a reading
/// has -1 as its user and system time. One thread uses a timer at a time.
class cpu_timer {
 public:
  /// Starts at once.
  KELTO_TIMER_API cpu_timer() noexcept;
  /// A timer in the same state: running from the same start, or stopped with the same times.
  cpu_timer(const cpu_timer&) noexcept = default;
  /// Takes the state of `other`: running from the same start, or stopped with the same times.
  KELTO_TIMER_API cpu_timer& operator=(const cpu_timer& other) noexcept;

  /// True between stop() and the next start() or resume().
  KELTO_TIMER_API bool is_stopped() const noexcept;
  /// Times measured so far; on a running timer this takes a reading and changes nothing.
  KELTO_TIMER_API cpu_times elapsed() const noexcept;
  /// The report of elapsed() in `format` (its directives are listed in timer.hpp); stream errors
  /// escape as std::ios_base::failure.
  KELTO_TIMER_API std::string format(short places, const std::string& format) const;
  /// The report of elapsed() in the default format.
  KELTO_TIMER_API std::string format(short places = default_places) const;

  /// Starts a new measurement from zero, also on a running timer.
  KELTO_TIMER_API void start() noexcept;
  /// Ends or pauses the measurement; nothing on a stopped timer.
  KELTO_TIMER_API void stop() noexcept;
  /// Continues a stopped measurement, leaving out the time since stop(); nothing on a running one.
  KELTO_TIMER_API void resume() noexcept;

 private:
  cpu_times times_;  // start readings while running, elapsed times while stopped
  bool is_stopped_ = false;
};

/// A cpu_timer that writes its report to a stream when it is destroyed while running. The stream
/// is not owned and must outlive the timer. A stream error in that last report is swallowed.
class auto_cpu_timer : public cpu_timer {
 public:
  /// Reports to std::cout in the default format.
  KELTO_TIMER_API explicit auto_cpu_timer(short places = default_places);
  /// Reports to std::cout with `places` decimals in `format`.
  KELTO_TIMER_API auto_cpu_timer(short places, const std::string& format);
  /// Reports to std::cout with default_places decimals in `format`.
  KELTO_TIMER_API explicit auto_cpu_timer(const std::string& format);
  /// Reports to `os` with `places` decimals in `format`.
  KELTO_TIMER_API auto_cpu_timer(std::ostream& os, short places, const std::string& format);
  /// Reports to `os` in the default format.
  KELTO_TIMER_API explicit auto_cpu_timer(std::ostream& os, short places = default_places);
  /// Reports to `os` with default_places decimals in `format`.
  KELTO_TIMER_API auto_cpu_timer(std::ostream& os, const std::string& format);
  /// Copies continue the same measurement, and each reports on its own destruction.
  KELTO_TIMER_API auto_cpu_timer(const auto_cpu_timer& other);
  /// Takes the measurement, stream, places and format of `other`.
  KELTO_TIMER_API auto_cpu_timer& operator=(const auto_cpu_timer& other);
  /// Stops and reports if still running.
  KELTO_TIMER_API ~auto_cpu_timer();

  /// The stream the report goes to.
  KELTO_TIMER_API std::ostream& ostream() const noexcept;
  /// Decimal places as given to the constructor, before clamping.
  KELTO_TIMER_API short places() const noexcept;
  /// The report format given to the constructor.
  KELTO_TIMER_API const std::string& format_string() const noexcept;

  /// Writes elapsed() to the stream without stopping; stream errors escape.
  KELTO_TIMER_API void report();

 private:
  short places_;
  std::ostream* os_;
  std::string format_;
};

}  // namespace kelto::timer

#include <cstdint>
#include <ios>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>

#include "kelto/timer/timer.hpp"

namespace kelto::timer {
namespace {

// Built when the library is loaded, destroyed when it is unloaded.
const std::string default_format(" %ws wall, %us user + %ss system = %ts CPU (%p%)\n");

constexpr double nanoseconds_per_second = 1000000000.0;
// The percentage is shown only when both the wall and the processor time exceed this many seconds.
constexpr double percentage_threshold = 0.001;

short clamp_places(short places) noexcept {
  if (places > 9) return 9;
  if (places < 0) return default_places;
  return places;
}

// Gives the caller's stream back its notation and precision, however the report ends.
class stream_state_keeper {
 public:
  explicit stream_state_keeper(std::ostream& os) noexcept
      : os_(os), flags_(os.flags()), precision_(os.precision()) {}
  ~stream_state_keeper() {
    os_.precision(precision_);
    os_.flags(flags_);
  }
  stream_state_keeper(const stream_state_keeper&) = delete;
  stream_state_keeper& operator=(const stream_state_keeper&) = delete;

 private:
  std::ostream& os_;
  std::ios_base::fmtflags flags_;
  std::streamsize precision_;
};

void write_report(const cpu_times& times, std::ostream& os, const std::string& format,
                  short places) {
  places = clamp_places(places);
  stream_state_keeper keeper(os);
  os.setf(std::ios_base::fixed, std::ios_base::floatfield);
  os.precision(places);

  const double wall_seconds = static_cast<double>(times.wall) / nanoseconds_per_second;
  // A 64-bit sum that wraps (as the hardware does) rather than overflowing.
  const nanosecond_type total = static_cast<nanosecond_type>(
      static_cast<std::uint64_t>(times.user) + static_cast<std::uint64_t>(times.system));
  const double total_seconds = static_cast<double>(total) / nanoseconds_per_second;

  // The format is read as NUL-terminated text: an embedded NUL ends it.
  for (const char* p = format.c_str(); *p != '\0'; ++p) {
    if (*p == '%') {
      switch (p[1]) {
        case 'w':
          os << wall_seconds;
          ++p;
          continue;
        case 'u':
          os << static_cast<double>(times.user) / nanoseconds_per_second;
          ++p;
          continue;
        case 's':
          os << static_cast<double>(times.system) / nanoseconds_per_second;
          ++p;
          continue;
        case 't':
          os << total_seconds;
          ++p;
          continue;
        case 'p':
          os.precision(1);
          if (wall_seconds > percentage_threshold && total_seconds > percentage_threshold) {
            os << (total_seconds / wall_seconds) * 100.0;
          } else {
            os << "n/a";
          }
          os.precision(places);
          ++p;
          continue;
        default:
          break;  // written as it is; the next character is looked at on its own
      }
    }
    os << *p;
  }
}

}  // namespace

std::string format(const cpu_times& times, short places, const std::string& format) {
  std::stringstream out(std::ios_base::in | std::ios_base::out);
  out.exceptions(std::ios_base::failbit | std::ios_base::badbit);
  write_report(times, out, format, places);
  return out.str();
}

std::string format(const cpu_times& times, short places) {
  return format(times, places, default_format);
}

auto_cpu_timer::auto_cpu_timer(short places) : auto_cpu_timer(std::cout, places, default_format) {}

auto_cpu_timer::auto_cpu_timer(short places, const std::string& format)
    : auto_cpu_timer(std::cout, places, format) {}

auto_cpu_timer::auto_cpu_timer(const std::string& format)
    : auto_cpu_timer(std::cout, default_places, format) {}

auto_cpu_timer::auto_cpu_timer(std::ostream& os, short places)
    : auto_cpu_timer(os, places, default_format) {}

auto_cpu_timer::auto_cpu_timer(std::ostream& os, const std::string& format)
    : auto_cpu_timer(os, default_places, format) {}

// The measurement starts again once the format is copied, so the copy is not measured.
auto_cpu_timer::auto_cpu_timer(std::ostream& os, short places, const std::string& format)
    : cpu_timer(), places_(places), os_(&os), format_(format) {
  start();
}

auto_cpu_timer::auto_cpu_timer(const auto_cpu_timer& other) = default;

auto_cpu_timer& auto_cpu_timer::operator=(const auto_cpu_timer& other) = default;

auto_cpu_timer::~auto_cpu_timer() {
  if (is_stopped()) return;
  stop();
  try {
    report();
  } catch (...) {
    // A destructor cannot report a stream failure; the report is lost.
  }
}

std::ostream& auto_cpu_timer::ostream() const noexcept { return *os_; }

short auto_cpu_timer::places() const noexcept { return places_; }

const std::string& auto_cpu_timer::format_string() const noexcept { return format_; }

void auto_cpu_timer::report() { write_report(elapsed(), *os_, format_, places_); }

}  // namespace kelto::timer

// The timer's report text for arbitrary format strings, places and times, compared with a small
// reference formatter that works from the format language alone (printf's fixed notation).
//
// Input: places (2 bytes), wall, user, system (8 bytes each, little-endian), then the format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelto/timer/timer.hpp"

namespace {

// Reads eight bytes from the highest index down, so p[0] ends up lowest: 01 02 followed by six
// zeros gives 0x0201, or 513.
std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string fixed(double value, int places) {
  // A null buffer of size 0 makes snprintf only measure. The count leaves out the NUL, so the
  // buffer gets one extra byte that the resize drops again: 1.5 with 2 places measures 4 and uses
  // 5.
  const int length = std::snprintf(nullptr, 0, "%.*f", places, value);
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", places, value);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string reference(const kelto::timer::cpu_times& t, int places, const std::string& format) {
  if (places < 0) places = 6;
  if (places > 9) places = 9;
  const double wall = static_cast<double>(t.wall) / 1e9;
  const double user = static_cast<double>(t.user) / 1e9;
  const double system = static_cast<double>(t.system) / 1e9;
  // Unsigned addition wraps where signed overflow would be undefined, and arbitrary input reaches
  // it: two times of INT64_MAX sum to -2.
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(t.user) +
                                             static_cast<std::uint64_t>(t.system));
  const double total = static_cast<double>(sum) / 1e9;
  // Only the text before the first NUL is a format.
  const std::string text = format.substr(0, std::strlen(format.c_str()));
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // A '%' at the very end sees NUL here, matches no directive and is copied as text.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '%' && next == 'w') {
      out += fixed(wall, places);
    } else if (c == '%' && next == 'u') {
      out += fixed(user, places);
    } else if (c == '%' && next == 's') {
      out += fixed(system, places);
    } else if (c == '%' && next == 't') {
      out += fixed(total, places);
    } else if (c == '%' && next == 'p') {
      // The percentage needs both times above a millisecond, which also rules out dividing by
      // zero. It has one decimal whatever places is: 1 s of CPU over 2 s of wall gives 50.0.
      out += wall > 0.001 && total > 0.001 ? fixed(total / wall * 100.0, 1) : std::string("n/a");
    } else {
      // Only the '%' of an unknown pair is consumed, so the next character can start a directive:
      // "%%w" yields '%' and then the wall time.
      out += c;
      ++i;
      continue;
    }
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes of places and three 8-byte times; exactly 26 bytes leaves an empty format.
  if (size < 26) return 0;
  // The cast to short lets places go negative: FF FF becomes -1, which the reference treats as 6.
  const auto places = static_cast<short>(data[0] | (data[1] << 8));
  kelto::timer::cpu_times times;
  times.wall = static_cast<std::int64_t>(read_u64(data + 2));
  times.user = static_cast<std::int64_t>(read_u64(data + 10));
  times.system = static_cast<std::int64_t>(read_u64(data + 18));
  const std::string format(reinterpret_cast<const char*>(data + 26), size - 26);

  const std::string got = kelto::timer::format(times, places, format);
  const std::string want = reference(times, places, format);
  if (got != want) {
    std::fprintf(stderr, "timer format mismatch\nplaces %d wall %lld user %lld system %lld\n",
                 places, static_cast<long long>(times.wall), static_cast<long long>(times.user),
                 static_cast<long long>(times.system));
    std::fprintf(stderr, "got:  [%s]\nwant: [%s]\n", got.c_str(), want.c_str());
    std::abort();
  }
  // The default format is the same language.
  if (kelto::timer::format(times, places) !=
      reference(times, places, " %ws wall, %us user + %ss system = %ts CPU (%p%)\n")) {
    std::fprintf(stderr, "default timer format mismatch\n");
    std::abort();
  }
  return 0;
}

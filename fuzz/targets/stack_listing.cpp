// The numbered stack listing over arbitrary addresses, counts and digit groupings of the global
// locale, with module lookup scripted on the fake platform, compared with an expectation built
// here from the listing's rules: one line per frame, indexes 0 to 9 after one space, the index
// grouped as the locale groups digits, "# ", the address in sixteen upper-case hexadecimal
// digits, " in " and the module path when the address lies in a module, a line feed.
//
// Input: mode (bit 0: a grouping locale instead of the classic one), separator, grouping length,
// grouping bytes, frame count (2 bytes), region count, regions (begin, end, base: 8 bytes each;
// path length: 2 bytes; path), then 8-byte addresses used in turn for the frames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <map>
#include <string>
#include <vector>

#include "fake_platform/fake_stack.hpp"
#include "fuzz_input.hpp"
#include "grouping_locale.hpp"
#include "kelto/stacktrace/frame.hpp"
#include "stacktrace/basic/format.hpp"

namespace {

using kelto::fuzz::reader;

// Digits of value, then separators inserted from the right: group sizes as listed, the last one
// repeated, a size of zero or less inside the list meaning one group of all remaining digits.
std::string grouped(std::uint64_t value, bool use_grouping, const std::string& grouping,
                    char separator) {
  std::string digits = std::to_string(value);
  if (!use_grouping || grouping.empty() || static_cast<signed char>(grouping[0]) <= 0)
    return digits;
  std::vector<std::string> groups;  // least significant first
  std::size_t end = digits.size();
  std::size_t index = 0;
  int size = static_cast<signed char>(grouping[0]);
  while (end > 0) {
    const std::size_t take = end < static_cast<std::size_t>(size) ? end : size;
    groups.push_back(digits.substr(end - take, take));
    end -= take;
    ++index;
    if (index < grouping.size()) {
      const int next = static_cast<signed char>(grouping[index]);
      size = next <= 0 ? 127 : next;
    }
  }
  std::string out;
  for (std::size_t g = groups.size(); g-- > 0;) {
    out += groups[g];
    if (g != 0) out += separator;
  }
  return out;
}

[[noreturn]] void mismatch(const char* what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "%s mismatch\ngot:\n%s\nwant:\n%s\n", what, got.c_str(), want.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  const bool use_grouping = (in.number(1) & 1) != 0;
  const char separator = static_cast<char>(in.number(1));
  const std::string grouping = in.text(in.number(1) % 9);
  const std::size_t count = in.number(2) % 4097;

  auto& script = kelto::fake::stack();
  script.reset();
  struct region {
    std::uint64_t begin, end, base;
  };
  std::vector<region> regions;
  std::map<std::uint64_t, std::string> paths;
  const std::size_t region_count = in.number(1) % 5;
  for (std::size_t r = 0; r < region_count; ++r) {
    region g{in.number(8), in.number(8), in.number(8)};
    std::string path = in.text(in.number(2) % 600);
    for (char& c : path)
      if (c == '\0') c = '?';  // module paths are NUL-terminated text
    regions.push_back(g);
    script.regions.push_back({static_cast<std::uintptr_t>(g.begin),
                              static_cast<std::uintptr_t>(g.end),
                              reinterpret_cast<const void*>(g.base)});
    script.modules[reinterpret_cast<const void*>(g.base)] = path;
    paths[g.base] = path;
  }
  std::vector<std::uint64_t> addresses;
  while (in.left() >= 8) addresses.push_back(in.number(8));
  if (addresses.empty()) addresses.push_back(0);

  const std::locale saved = std::locale::global(
      use_grouping ? std::locale(std::locale::classic(),
                                 new kelto::test::grouping_punct(grouping, separator))
                   : std::locale::classic());

  std::vector<kelto::stacktrace::frame> frames;
  std::string want;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t a = addresses[i % addresses.size()];
    frames.emplace_back(reinterpret_cast<const void*>(a));
    if (i < 10) want += ' ';
    // The index is appended as NUL-terminated text: a NUL separator ends it.
    const std::string index = grouped(i, use_grouping, grouping, separator);
    want += index.substr(0, index.find('\0'));
    want += "# ";
    char hex[19];
    std::snprintf(hex, sizeof hex, "0x%016llX", static_cast<unsigned long long>(a));
    want += hex;
    for (const region& g : regions) {
      if (a < g.begin || a >= g.end) continue;
      // The first region holding the address decides; free memory (base 0) has no module.
      if (g.base != 0 && !paths[g.base].empty()) want += " in " + paths[g.base].substr(0, 259);
      break;
    }
    want += '\n';
  }
  const std::string got = kelto::stacktrace::detail::to_string(frames.data(), count);
  if (got != want) mismatch("listing", got, want);

  // The index text alone, over the whole 64-bit range (at most 39 characters).
  for (const std::uint64_t a : addresses) {
    const std::string index = kelto::stacktrace::detail::format_index(a).data();
    std::string expected = grouped(a, use_grouping, grouping, separator);
    expected = expected.substr(0, expected.find('\0'));
    if (index != expected) mismatch("index", index, expected);
  }

  std::locale::global(saved);
  return 0;
}

#include "stacktrace/symbols/libdw/clone_names.hpp"

namespace kelto::stacktrace::symbols {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One suffix at `at` (a '.'): its length, or 0 where none of GCC's kinds starts there. A kind may
// be followed by numbers, each after a dot (.constprop.0, .lto_priv.12).
std::size_t suffix_length(std::string_view name, std::size_t at) {
  static constexpr std::string_view kinds[] = {"isra",     "constprop",  "part", "cold",
                                               "lto_priv", "localalias", "clone"};
  const std::string_view rest = name.substr(at + 1);
  for (const std::string_view kind : kinds) {
    if (rest.substr(0, kind.size()) != kind) continue;
    std::size_t end = at + 1 + kind.size();
    if (end < name.size() && name[end] != '.') continue;  // a longer word: not this kind
    while (end + 1 < name.size() && name[end] == '.' && is_digit(name[end + 1])) {
      end += 2;
      while (end < name.size() && is_digit(name[end])) ++end;
    }
    if (end == name.size() || name[end] == '.') return end - at;
  }
  return 0;
}

}  // namespace

clone_name split_clone(std::string_view symbol) {
  // The first dot from which the rest reads as suffixes alone.
  for (std::size_t dot = symbol.find('.', 1); dot != std::string_view::npos;
       dot = symbol.find('.', dot + 1)) {
    std::string marks;
    std::size_t at = dot;
    while (at < symbol.size()) {
      const std::size_t length = suffix_length(symbol, at);
      if (length == 0) break;
      marks += " [clone ";
      marks.append(symbol.substr(at, length));
      marks += ']';
      at += length;
    }
    if (at == symbol.size()) return clone_name{symbol.substr(0, dot), marks};
  }
  return clone_name{symbol, std::string()};
}

}  // namespace kelto::stacktrace::symbols

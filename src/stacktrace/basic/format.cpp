/*
 * Single frames and whole listings both get their text from append_frame, so a frame reads alike
 * in either. An empty name is replaced by the fixed-width address, and the module path follows
 * only when its length is nonzero.
 */
#include <string>

#include "kelto/stacktrace/frame.hpp"
#include "stacktrace/basic/format.hpp"

namespace kelto::stacktrace {
namespace detail {

kelto::array<char, 19> format_address(std::uint64_t value) noexcept {
  static const char digits[] = "0123456789ABCDEF";
  kelto::array<char, 19> text{};
  text[0] = '0';
  text[1] = 'x';
  // Byte k fills positions 16 - 2k and 17 - 2k: the lowest lands at 16 and 17, the highest at 2
  // and 3. text[18] stays NUL.
  for (std::size_t k = 0; k < 8; ++k) {
    const unsigned byte = static_cast<unsigned>(value >> (8 * k)) & 0xFFu;
    text[17 - 2 * k] = digits[byte & 0xFu];
    text[16 - 2 * k] = digits[byte >> 4];
  }
  return text;
}

void append_frame(std::string& out, const void* address) {
  const std::string name = frame(address).name();
  if (!name.empty()) {
    out.append(name.c_str());
  } else {
    out.append(format_address(reinterpret_cast<std::uintptr_t>(address)).data(), 18);
  }
  char path[module_path_size];
  const std::size_t length = module_path_length(address, path);
  if (length != 0) {
    out.append(" in ", 4);
    out.append(path, length);
  }
}

std::string format_frame(const void* address) {
  std::string text;
  append_frame(text, address);
  return text;
}

std::string to_string(const frame* frames, std::size_t size) {
  std::string result;
  result.reserve(size * 64);
  for (std::size_t i = 0; i < size; ++i) {
    if (i < 10) result += ' ';
    // Appended as a C string, so a NUL digit separator cuts the index text short.
    result += format_index(i).data();
    result += "# ";
    append_frame(result, frames[i].address());
    result += '\n';
  }
  return result;
}

}  // namespace detail

std::string to_string(const frame& f) { return detail::format_frame(f.address()); }

}  // namespace kelto::stacktrace

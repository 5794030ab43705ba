// The text pieces of the basic stack-trace library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "kelto/array.hpp"
#include "kelto/exception/exception.hpp"
#include "kelto/stacktrace/bad_lexical_cast.hpp"
#include "stacktrace/index_text.hpp"

namespace kelto::stacktrace::detail {

// A module path as the system gives it: NUL-terminated, at most 259 characters.
constexpr std::size_t module_path_size = 260;

// The full path of the module holding address, or the empty string.
char* module_path_of(const void* address, char (&path)[module_path_size]) noexcept;
// The same, returning the path's length (0 when there is none).
std::size_t module_path_length(const void* address, char (&path)[module_path_size]) noexcept;

// "0x", sixteen upper-case hexadecimal digits, NUL.
kelto::array<char, 19> format_address(std::uint64_t value) noexcept;

// The description of one frame: its address text, then " in " and its module path when known.
std::string format_frame(const void* address);
void append_frame(std::string& out, const void* address);

// The index text as a NUL-terminated array of N characters; throws bad_lexical_cast when the text
// needs more than N - 1 of them.
template <std::size_t N>
kelto::array<char, N> lexical_index(std::uint64_t value) {
  char scratch[index_scratch_size];
  const std::size_t length = write_index(value, scratch + index_scratch_size);
  if (length > N - 1) {
    kelto::throw_exception(
        kelto::bad_lexical_cast(typeid(std::size_t), typeid(kelto::array<char, N>)));
  }
  kelto::array<char, N> text{};
  const char* first = scratch + index_scratch_size - length;
  for (std::size_t i = 0; i < length; ++i) text[i] = first[i];
  return text;
}

inline kelto::array<char, 40> format_index(std::size_t value) { return lexical_index<40>(value); }

}  // namespace kelto::stacktrace::detail

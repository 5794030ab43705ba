/*
 * Digits are written backwards from the buffer's end, lowest first, so the length is known only
 * afterwards and callers find the text at end minus length. No NUL is written; append_line_prefix
 * places its own before the call.
 */
#include "stacktrace/index_text.hpp"

#include <climits>
#include <locale>

namespace kelto::stacktrace::detail {

namespace {

std::size_t write_plain(std::uint64_t value, char* end) {
  char* p = end;
  // The test comes last so that 0 still yields one digit.
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return static_cast<std::size_t>(end - p);
}

}  // namespace

std::size_t write_index(std::uint64_t value, char* scratch_end) {
  const std::locale locale;
  if (locale == std::locale::classic()) return write_plain(value, scratch_end);
  const auto& punct = std::use_facet<std::numpunct<char>>(locale);
  const std::string grouping = punct.grouping();
  if (grouping.empty() || static_cast<signed char>(grouping[0]) <= 0) {
    return write_plain(value, scratch_end);
  }
  const char separator = punct.thousands_sep();
  char* p = scratch_end;
  std::size_t group = 0;
  int size = static_cast<signed char>(grouping[0]);
  int left = size;
  do {
    if (left == 0) {
      ++group;
      // Past the end of grouping the last size repeats: sizes 3, 2 turn 1234567 into 12,34,567. A
      // size of zero or less ends grouping, as CHAR_MAX exceeds the 20 digits possible: 3, 0 gives
      // 1234,567.
      if (group < grouping.size()) {
        const int next = static_cast<signed char>(grouping[group]);
        size = next <= 0 ? CHAR_MAX : next;
      }
      left = size;
      *--p = separator;
    }
    --left;
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return static_cast<std::size_t>(scratch_end - p);
}

void append_line_prefix(std::string& out, std::size_t index) {
  if (index < 10) out += ' ';
  char scratch[index_scratch_size + 1];
  scratch[index_scratch_size] = '\0';
  const std::size_t length = write_index(index, scratch + index_scratch_size);
  out += scratch + index_scratch_size - length;  // as a C string, as the basic listing takes it
  out += "# ";
}

}  // namespace kelto::stacktrace::detail

// The numbering of a trace listing: a frame's index as decimal text, digits grouped as the global
// locale groups them, and the prefix of its line. Compiled into the basic library (its listing
// takes the index text through format_index) and into the symbols library, whose listing numbers
// its lines as the basic one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelto::stacktrace::detail {

// The longest decimal text of a 64-bit value: 20 digits and 19 separators.
constexpr std::size_t index_scratch_size = 40;

// Writes the decimal text of value, digits grouped as the global locale groups them, so that it
// ends at scratch_end; returns its length.
std::size_t write_index(std::uint64_t value, char* scratch_end);

// Appends the start of frame `index`'s line as the basic listing writes it: a space below 10, the
// index text up to its first NUL (a locale may separate digit groups with one), and "# ".
void append_line_prefix(std::string& out, std::size_t index);

}  // namespace kelto::stacktrace::detail

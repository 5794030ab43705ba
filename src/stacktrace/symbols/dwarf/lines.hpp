// The line program of one compilation unit, read straight from the bytes of .debug_line: the
// file and line of one address without decoding the unit's whole table into rows and sorting
// them, as libdw does before its first answer. Paths are spelled as libdw spells them. Every read
// is bounded by its section; malformed input gives no line, never a read outside the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_cursor.hpp"

namespace kelto::stacktrace::symbols::dwarf {

struct bytes {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The DWARF sections of a module that the readers take bytes from. The string sections may be
// empty (DWARF 2 to 4); the line reader needs no .debug_info or .debug_abbrev.
struct debug_sections {
  bytes line;      // .debug_line
  bytes line_str;  // .debug_line_str
  bytes str;       // .debug_str
  bytes info;      // .debug_info
  bytes abbrev;    // .debug_abbrev
  bytes rnglists;  // .debug_rnglists (DWARF 5); may be empty, ranges are then left to libdw
  bytes ranges;    // .debug_ranges (DWARF 2 to 4); the same
};

enum class line_status {
  found,
  none,         // no row covers the address, or the program is malformed
  unsupported,  // a form this reader does not know (a version, indexed strings): ask libdw
};

struct line_row {
  std::uint64_t file = 0;
  std::uint32_t line = 0;
};

class line_program {
 public:
  // Reads the header of the program at `offset` in sections.line. `comp_dir` (may be null) is the
  // unit's DW_AT_comp_dir, directory 0 of the tables before DWARF 5. The sections must outlive
  // this object.
  line_status open(const debug_sections& sections, std::uint64_t offset, const char* comp_dir);

  // The row that covers pc: the last row at or below pc whose successor in its sequence lies
  // above it. Only after a successful open().
  line_status find(std::uint64_t pc, line_row& row);

  // The path of a file of the table: the name, joined with its directory unless absolute.
  // False for an index past the table, or when open() did not succeed.
  bool file_path(std::uint64_t index, std::string& path) const;

 private:
  // The registers that decide a row's address, file and line, where decoding can resume.
  struct state {
    std::uint64_t address = 0;
    std::uint64_t file = 1;
    std::uint64_t line = 1;
    std::uint32_t op_index = 0;
  };
  // A place to resume decoding: a row, and the offset of the opcode after it.
  struct checkpoint {
    state row;
    std::size_t offset;
  };
  // One sequence: its address range and the checkpoints inside it, in address order.
  struct sequence {
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t reach;  // the highest end among this sequence and those before it
    std::size_t first;    // index into checkpoints_
    std::size_t count;
  };
  struct file_entry {
    std::string_view name;
    std::uint64_t directory;  // index into directories_
  };
  // A directory; null where the unit names no compilation directory.
  struct directory {
    const char* text;
    std::size_t size;
  };

  line_status read_tables(const debug_sections& sections, const unsigned char* at,
                          const unsigned char* end, bool dwarf64, const char* comp_dir);
  enum class step_result { nothing, row, last_row, malformed, unsupported };
  step_result decode(byte_cursor& c, state& st) const;
  void advance(state& st, std::uint64_t operations) const;
  line_status index();

  const unsigned char* program_ = nullptr;
  std::size_t program_size_ = 0;  // the program's opcodes, up to the unit's end
  std::uint16_t version_ = 0;
  std::uint8_t min_instruction_length_ = 1;
  std::uint8_t max_ops_ = 1;
  std::int8_t line_base_ = 0;
  std::uint8_t line_range_ = 1;
  std::uint8_t opcode_base_ = 1;
  const unsigned char* opcode_lengths_ = nullptr;  // opcode_base_ - 1 entries
  std::uint8_t special_operations_[256] = {};      // by special opcode
  std::int16_t special_lines_[256] = {};
  std::vector<directory> directories_;
  std::vector<file_entry> files_;
  bool opened_ = false;
  line_status indexed_ = line_status::none;  // found once the index is built
  bool index_tried_ = false;
  std::vector<sequence> sequences_;      // by begin address
  std::vector<checkpoint> checkpoints_;  // grouped by sequence
};

}  // namespace kelto::stacktrace::symbols::dwarf

// The line program reader on programs built byte by byte: every header layout it reads (versions 2
// to 5, 32- and 64-bit), the opcodes compilers rarely emit, and malformed programs, which must give
// no line and never read outside their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stacktrace/symbols/dwarf/lines.hpp"

namespace dwarf = kelto::stacktrace::symbols::dwarf;

namespace {

using byte_list = std::vector<std::uint8_t>;

void put(byte_list& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_uleb(byte_list& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

void put_sleb(byte_list& out, std::int64_t value) {
  for (;;) {
    const std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if ((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0)) {
      out.push_back(byte);
      return;
    }
    out.push_back(byte | 0x80);
  }
}

void put_text(byte_list& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The opcodes of a program.
struct opcodes {
  byte_list bytes;
  std::int8_t line_base = -5;
  std::uint8_t line_range = 14;
  std::uint8_t opcode_base = 13;

  opcodes& set_address(std::uint64_t address) {
    bytes.insert(bytes.end(), {0, 9, 2});
    put(bytes, address, 8);
    return *this;
  }
  opcodes& end_sequence() {
    bytes.insert(bytes.end(), {0, 1, 1});
    return *this;
  }
  opcodes& copy() {
    bytes.push_back(1);
    return *this;
  }
  opcodes& advance_pc(std::uint64_t n) {
    bytes.push_back(2);
    put_uleb(bytes, n);
    return *this;
  }
  opcodes& advance_line(std::int64_t n) {
    bytes.push_back(3);
    put_sleb(bytes, n);
    return *this;
  }
  opcodes& set_file(std::uint64_t n) {
    bytes.push_back(4);
    put_uleb(bytes, n);
    return *this;
  }
  opcodes& set_column(std::uint64_t n) {
    bytes.push_back(5);
    put_uleb(bytes, n);
    return *this;
  }
  opcodes& const_add_pc() {
    bytes.push_back(8);
    return *this;
  }
  opcodes& fixed_advance_pc(std::uint16_t n) {
    bytes.push_back(9);
    put(bytes, n, 2);
    return *this;
  }
  opcodes& special(unsigned address_advance, int line_advance) {
    bytes.push_back(static_cast<std::uint8_t>(line_advance - line_base +
                                              line_range * address_advance + opcode_base));
    return *this;
  }
  opcodes& raw(std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return *this;
  }
};

struct file_entry {
  std::string name;
  std::uint64_t directory;
};

// A whole unit of .debug_line, with .debug_line_str for version 5.
struct program {
  int version = 4;
  bool dwarf64 = false;
  // Before version 5 the include directories (1 on) and files (1 on); from 5 on, all entries.
  std::vector<std::string> directories = {"inc", "/abs"};
  std::vector<file_entry> files = {{"a.c", 0}, {"b.h", 1}, {"/x/c.h", 2}};
  opcodes code;

  byte_list line;
  byte_list line_str;

  void build() {
    line.clear();
    line_str.clear();
    const int offset_size = dwarf64 ? 8 : 4;
    if (dwarf64) put(line, 0xffffffffu, 4);
    const std::size_t length_at = line.size();
    put(line, 0, offset_size);
    put(line, static_cast<std::uint64_t>(version), 2);
    if (version >= 5) line.insert(line.end(), {8, 0});
    const std::size_t header_length_at = line.size();
    put(line, 0, offset_size);
    line.push_back(1);                    // minimum instruction length
    if (version >= 4) line.push_back(1);  // maximum operations per instruction
    line.push_back(1);                    // default is_stmt
    line.push_back(static_cast<std::uint8_t>(code.line_base));
    line.push_back(code.line_range);
    line.push_back(code.opcode_base);
    const std::uint8_t lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
    for (unsigned i = 1; i < code.opcode_base; ++i) line.push_back(i <= 12 ? lengths[i - 1] : 1);
    if (version < 5) {
      for (const std::string& d : directories) put_text(line, d);
      line.push_back(0);
      for (const file_entry& f : files) {
        put_text(line, f.name);
        put_uleb(line, f.directory);
        put_uleb(line, 0);
        put_uleb(line, 0);
      }
      line.push_back(0);
    } else {
      // Directories by DW_FORM_line_strp; files by DW_FORM_string, a directory index by
      // DW_FORM_udata and an MD5 sum by DW_FORM_data16.
      line.insert(line.end(), {1, 1, 0x1f});
      put_uleb(line, directories.size());
      for (const std::string& d : directories) {
        put(line, line_str.size(), offset_size);
        put_text(line_str, d);
      }
      line.insert(line.end(), {3, 1, 0x08, 2, 0x0f, 5, 0x1e});
      put_uleb(line, files.size());
      for (const file_entry& f : files) {
        put_text(line, f.name);
        put_uleb(line, f.directory);
        line.insert(line.end(), 16, 0xab);
      }
    }
    patch(header_length_at, line.size() - header_length_at - offset_size, offset_size);
    line.insert(line.end(), code.bytes.begin(), code.bytes.end());
    patch(length_at, line.size() - length_at - offset_size, offset_size);
  }

  void patch(std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) line[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  dwarf::debug_sections sections() const {
    return dwarf::debug_sections{
        {line.data(), line.size()}, {line_str.data(), line_str.size()}, {}, {}, {}, {}, {}};
  }
};

// Three sequences, not in address order, with every kind of address step.
opcodes sample_code() {
  opcodes c;
  c.set_address(0x1000).advance_line(9).copy();          // 0x1000: line 10
  c.special(4, 1);                                       // 0x1004: 11
  c.advance_pc(8).advance_line(5).set_column(3).copy();  // 0x100c: 16
  c.fixed_advance_pc(0x10).copy();                       // 0x101c: 16
  c.const_add_pc().set_file(2).advance_line(-6).copy();  // 0x102d: 10 in file 2
  c.advance_pc(3).end_sequence();                        // up to 0x1030
  c.set_address(0x800).advance_line(29).copy();          // 0x800: 30
  c.advance_line(1).copy();                              // 0x800 again: 31
  c.advance_pc(0x10).end_sequence();                     // up to 0x810
  c.set_address(0x2000).advance_line(99).copy();         // a long run: 0x2000 + 2i: 100 + i
  for (int i = 1; i <= 40; ++i) c.special(2, 1);
  c.advance_pc(2).end_sequence();  // up to 0x2052
  return c;
}

struct expected_row {
  std::uint64_t pc;
  std::optional<std::uint32_t> line;  // none: no row covers pc
  std::uint64_t file = 1;
};

std::vector<expected_row> sample_rows() {
  std::vector<expected_row> rows = {
      {0x7ff, {}},  {0x800, 31},  {0x80f, 31},  {0x810, {}},      {0xfff, {}},
      {0x1000, 10}, {0x1003, 10}, {0x1004, 11}, {0x100b, 11},     {0x100c, 16},
      {0x101b, 16}, {0x101c, 16}, {0x102c, 16}, {0x102d, 10, 2},  {0x102f, 10, 2},
      {0x1030, {}}, {0x2052, {}}, {0x1fff, {}}, {0xffffffff, {}},
  };
  for (std::uint32_t i = 0; i <= 40; ++i) {
    rows.push_back({0x2000 + 2u * i, 100 + i});
    rows.push_back({0x2001 + 2u * i, 100 + i});
  }
  return rows;
}

struct layout {
  int version;
  bool dwarf64;
};
const layout layouts[] = {{2, false}, {3, false}, {4, false}, {5, false}, {4, true}, {5, true}};

program sample_program(const layout& l) {
  program p;
  p.version = l.version;
  p.dwarf64 = l.dwarf64;
  if (l.version >= 5) {
    // Entry 0 is the unit's own directory and file.
    p.directories = {"/comp", "inc", "/abs"};
    p.files = {{"a.c", 0}, {"a.c", 0}, {"b.h", 1}, {"/x/c.h", 2}};
  }
  p.code = sample_code();
  p.build();
  return p;
}

std::string layout_name(const layout& l) {
  return "version " + std::to_string(l.version) + (l.dwarf64 ? ", 64-bit" : ", 32-bit");
}

TEST(LineProgram, TheRowThatCoversEachAddressInEveryLayout) {
  for (const layout& l : layouts) {
    SCOPED_TRACE(layout_name(l));
    const program p = sample_program(l);
    dwarf::line_program reader;
    ASSERT_EQ(reader.open(p.sections(), 0, "/comp"), dwarf::line_status::found);
    for (const expected_row& want : sample_rows()) {
      SCOPED_TRACE(want.pc);
      dwarf::line_row row;
      const dwarf::line_status status = reader.find(want.pc, row);
      if (!want.line) {
        EXPECT_EQ(status, dwarf::line_status::none);
        continue;
      }
      ASSERT_EQ(status, dwarf::line_status::found);
      EXPECT_EQ(row.line, *want.line);
      EXPECT_EQ(row.file, want.file);
    }
  }
}

// Paths as libdw spells them: a relative name joined with its directory, directory 0 being the
// unit's own (the compilation directory before DWARF 5), an include directory itself left relative
// and an absolute name alone; before DWARF 5 file 0 is "???".
TEST(LineProgram, FilePathsAreLibdws) {
  for (const layout& l : layouts) {
    SCOPED_TRACE(layout_name(l));
    const program p = sample_program(l);
    for (const char* comp_dir : {"/comp", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(comp_dir != nullptr ? comp_dir : "no compilation directory");
      dwarf::line_program reader;
      ASSERT_EQ(reader.open(p.sections(), 0, comp_dir), dwarf::line_status::found);
      const bool known_dir = comp_dir != nullptr || l.version >= 5;
      const std::string main = known_dir ? "/comp/a.c" : "a.c";
      const std::string want[] = {l.version >= 5 ? main : "???", main, "inc/b.h", "/x/c.h"};
      for (std::size_t i = 0; i < 4; ++i) {
        std::string path;
        ASSERT_TRUE(reader.file_path(i, path)) << i;
        EXPECT_EQ(path, want[i]) << i;
      }
      std::string path;
      EXPECT_FALSE(reader.file_path(4, path));
    }
  }
}

// A program the reader reads in part, cut anywhere, never answers with a line the whole program
// does not give; a section cut inside the unit gives nothing. Each cut is copied to a buffer of
// its own size, so that a sanitizer sees any read past it.
TEST(LineProgram, ACutProgramGivesNoLineItDoesNotHave) {
  for (const layout& l : layouts) {
    SCOPED_TRACE(layout_name(l));
    const program whole = sample_program(l);
    const std::vector<expected_row> rows = sample_rows();
    const int offset_size = l.dwarf64 ? 8 : 4;
    const std::size_t length_at = l.dwarf64 ? 4 : 0;
    for (std::size_t size = 0; size < whole.line.size(); ++size) {
      SCOPED_TRACE(size);
      for (const bool fix_length : {false, true}) {
        program cut = whole;
        cut.line.resize(size);
        if (fix_length && size >= length_at + offset_size) {
          cut.patch(length_at, size - length_at - offset_size, offset_size);
        }
        const byte_list exact(cut.line.begin(), cut.line.end());
        dwarf::debug_sections sections = cut.sections();
        sections.line = dwarf::bytes{exact.data(), exact.size()};
        dwarf::line_program reader;
        const dwarf::line_status opened = reader.open(sections, 0, "/comp");
        if (!fix_length) {
          EXPECT_EQ(opened, dwarf::line_status::none);
          continue;
        }
        if (opened != dwarf::line_status::found) continue;
        for (const expected_row& want : rows) {
          dwarf::line_row row;
          const dwarf::line_status status = reader.find(want.pc, row);
          ASSERT_NE(status, dwarf::line_status::unsupported);
          if (status == dwarf::line_status::found) {
            ASSERT_TRUE(want.line.has_value()) << want.pc;
            EXPECT_EQ(row.line, *want.line) << want.pc;
          }
        }
      }
    }
  }
}

struct malformed_case {
  const char* label;
  int version;
  std::function<void(program&)> change;  // before build(), or on the built bytes
  bool after_build;
  dwarf::line_status want;
};

// A version 4 or 5 program of one sequence (0x1000 to 0x1010, line 5) with the given change.
dwarf::line_status read_changed(const malformed_case& c) {
  program p;
  p.version = c.version;
  if (c.version >= 5) {
    p.directories = {"/comp", "inc"};
    p.files = {{"a.c", 0}, {"b.h", 1}};
  }
  p.code.set_address(0x1000).advance_line(4).copy().advance_pc(0x10).end_sequence();
  if (!c.after_build) c.change(p);
  p.build();
  if (c.after_build) c.change(p);
  const byte_list exact(p.line.begin(), p.line.end());
  const byte_list exact_str(p.line_str.begin(), p.line_str.end());
  const dwarf::debug_sections sections{
      {exact.data(), exact.size()}, {exact_str.data(), exact_str.size()}, {}, {}, {}, {}, {}};
  dwarf::line_program reader;
  const dwarf::line_status opened = reader.open(sections, 0, "/comp");
  if (opened != dwarf::line_status::found) {
    // Nothing of a table that failed is handed out (its entries may name missing directories).
    for (std::uint64_t i = 0; i < 4; ++i) {
      std::string path;
      EXPECT_FALSE(reader.file_path(i, path)) << i;
    }
    return opened;
  }
  dwarf::line_row row;
  const dwarf::line_status status = reader.find(0x1004, row);
  if (status == dwarf::line_status::found) {
    EXPECT_EQ(row.line, 5u);
  }
  return status;
}

// Offsets into a built version 4 program (32-bit): unit length 0, version 4, header length 6,
// minimum instruction length 10, maximum operations 11, line base 13, line range 14, opcode base
// 15, opcode lengths from 16.
TEST(LineProgram, MalformedProgramsGiveNoLine) {
  using dwarf::line_status;
  const auto set_byte = [](std::size_t at, std::uint8_t value) {
    return [at, value](program& p) { p.line[at] = value; };
  };
  const auto append_code = [](std::initializer_list<std::uint8_t> more) {
    return [bytes = byte_list(more)](program& p) {
      p.code.bytes.insert(p.code.bytes.end(), bytes.begin(), bytes.end());
    };
  };
  const malformed_case cases[] = {
      {"well formed, version 4", 4, [](program&) {}, false, line_status::found},
      {"well formed, version 5", 5, [](program&) {}, false, line_status::found},
      {"reserved unit length", 4, [](program& p) { p.patch(0, 0xfffffff0u, 4); }, true,
       line_status::none},
      {"unit length past the section", 4, [](program& p) { p.patch(0, p.line.size() - 3, 4); },
       true, line_status::none},
      {"header length past the unit", 4, [](program& p) { p.patch(6, p.line.size(), 4); }, true,
       line_status::none},
      {"header length short of the tables", 4, [](program& p) { p.patch(6, 20, 4); }, true,
       line_status::none},
      {"version 1", 4, set_byte(4, 1), true, line_status::unsupported},
      {"version 6", 4, set_byte(4, 6), true, line_status::unsupported},
      {"line range 0", 4, set_byte(14, 0), true, line_status::none},
      {"opcode base 0", 4, set_byte(15, 0), true, line_status::none},
      {"maximum operations 0", 4, set_byte(11, 0), true, line_status::none},
      {"extended opcode longer than the program", 4, append_code({0, 0x7f, 2, 1}), false,
       line_status::none},
      {"extended opcode of length 0", 4, append_code({0, 0}), false, line_status::none},
      {"address of 3 bytes", 4, append_code({0, 4, 2, 1, 2, 3}), false, line_status::none},
      {"operand running off the end", 4, append_code({2, 0x80, 0x80}), false, line_status::none},
      {"operands of an unknown opcode past the end", 4,
       [](program& p) {
         p.code.opcode_base = 14;  // opcode 13 is a standard one, with one operand
         p.code.raw({13, 0x80});
       },
       false, line_status::none},
      {"file of a directory past the table", 4, [](program& p) { p.files[1].directory = 3; }, false,
       line_status::none},
      {"file added by the program", 4, append_code({0, 5, 3, 'f', 0, 0, 0}), false,
       line_status::unsupported},
      {"rows going back in a sequence", 4,
       [](program& p) {
         p.code.set_address(0x3000).copy().set_address(0x2000).copy().advance_pc(1).end_sequence();
       },
       false, line_status::unsupported},
      {"directory string past .debug_line_str", 5, [](program& p) { p.line_str.pop_back(); }, true,
       line_status::none},
      {"directory offset past .debug_line_str", 5, [](program& p) { p.line_str.clear(); }, true,
       line_status::none},
      {"file entries without a path", 5,
       [](program& p) {
         // The file format becomes one directory index (type 2, udata) and nothing else.
         const byte_list format = {3, 1, 0x08, 2, 0x0f, 5, 0x1e};
         auto at = std::search(p.line.begin(), p.line.end(), format.begin(), format.end());
         ASSERT_NE(at, p.line.end());
         const byte_list replacement = {1, 2, 0x0f, 0x0f, 0x0f, 0x0f, 0x0f};
         std::copy(replacement.begin(), replacement.end(), at);
       },
       true, line_status::none},
      {"path by an indexed string", 5,
       [](program& p) {
         const byte_list format = {3, 1, 0x08};
         auto at = std::search(p.line.begin(), p.line.end(), format.begin(), format.end());
         ASSERT_NE(at, p.line.end());
         at[2] = 0x25;  // DW_FORM_strx1
       },
       true, line_status::unsupported},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_changed(c), c.want);
  }
}

}  // namespace

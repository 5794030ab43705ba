#include "stacktrace/symbols/dwarf/lines.hpp"

#include <dwarf.h>

#include "common/byte_cursor.hpp"
#include "stacktrace/symbols/dwarf/forms.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto::stacktrace::symbols::dwarf {
namespace {

// The string at `offset` of a string section; null when it does not end inside the section.
const char* section_text(const bytes& section, std::uint64_t offset, std::size_t* size) {
  if (offset >= section.size) return nullptr;
  byte_cursor c{section.data + offset, section.data + section.size};
  return c.text(size);
}

// A name that is joined with no directory: libdw's name of file 0 before DWARF 5.
constexpr std::uint64_t no_directory = ~std::uint64_t{0};

// One field of a DWARF 5 directory or file entry: a string (text set) or a number. Indexed strings
// need the unit's string offsets, and other kinds (an indirect form among them) have no place
// here: libdw reads those, whether or not their bytes are whole.
line_status read_field(byte_cursor& c, std::uint64_t form, const form_layout& layout,
                       const debug_sections& sections, form_value& v) {
  if (form == DW_FORM_indirect) return line_status::unsupported;
  const form_read read = read_form(c, form, layout, 0, v);
  switch (v.kind) {
    case form_kind::string:
    case form_kind::string_offset:
    case form_kind::line_string_offset:
    case form_kind::constant:
    case form_kind::signed_constant:
    case form_kind::block:
      break;
    default:
      return line_status::unsupported;
  }
  if (read != form_read::ok) return line_status::none;
  if (v.kind == form_kind::string_offset || v.kind == form_kind::line_string_offset) {
    const bytes& section = v.kind == form_kind::string_offset ? sections.str : sections.line_str;
    v.text = section_text(section, v.number, &v.size);
    if (v.text == nullptr) return line_status::none;
    v.number = 0;  // an offset, not a number of the entry
  }
  return line_status::found;
}

// A DWARF 5 entry format: (content type, form) pairs.
using entry_format = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

bool read_format(byte_cursor& c, entry_format& format) {
  const std::uint64_t count = c.fixed(1);
  for (std::uint64_t i = 0; i < count && c.ok; ++i) {
    const std::uint64_t content = c.uleb();
    const std::uint64_t kind = c.uleb();
    format.emplace_back(content, kind);
  }
  return c.ok;
}

bool has_path(const entry_format& format) {
  return std::any_of(format.begin(), format.end(),
                     [](const auto& field) { return field.first == DW_LNCT_path; });
}

}  // namespace

line_status line_program::open(const debug_sections& sections, std::uint64_t offset,
                               const char* comp_dir) {
  *this = line_program();
  if (offset >= sections.line.size) return line_status::none;
  byte_cursor c{sections.line.data + offset, sections.line.data + sections.line.size};
  bool dwarf64 = false;
  std::uint64_t length = c.fixed(4);
  if (length == 0xffffffffu) {
    dwarf64 = true;
    length = c.fixed(8);
  } else if (length >= 0xfffffff0u) {
    return line_status::none;  // reserved values
  }
  if (!c.ok || length > c.left()) return line_status::none;
  const unsigned char* unit_end = c.at + length;
  c.end = unit_end;

  version_ = static_cast<std::uint16_t>(c.fixed(2));
  if (!c.ok) return line_status::none;
  if (version_ < 2 || version_ > 5) return line_status::unsupported;
  if (version_ >= 5) {
    c.fixed(1);  // address size: set_address carries its own operand size
    if (c.fixed(1) != 0) return line_status::unsupported;  // segment selectors
  }
  const std::uint64_t header_length = c.fixed(dwarf64 ? 8 : 4);
  if (!c.ok || header_length > c.left()) return line_status::none;
  const unsigned char* program = c.at + header_length;
  c.end = program;

  min_instruction_length_ = static_cast<std::uint8_t>(c.fixed(1));
  max_ops_ = version_ >= 4 ? static_cast<std::uint8_t>(c.fixed(1)) : 1;
  c.fixed(1);  // default_is_stmt: rows are looked up whatever their is_stmt
  line_base_ = static_cast<std::int8_t>(c.fixed(1));
  line_range_ = static_cast<std::uint8_t>(c.fixed(1));
  opcode_base_ = static_cast<std::uint8_t>(c.fixed(1));
  if (!c.ok || line_range_ == 0 || max_ops_ == 0 || opcode_base_ == 0) return line_status::none;
  if (!c.has(opcode_base_ - 1u)) return line_status::none;
  opcode_lengths_ = c.at;
  // Each special opcode's steps, worked out once: two divisions per row otherwise.
  for (unsigned code = opcode_base_; code < 256; ++code) {
    const unsigned adjusted = code - opcode_base_;
    special_operations_[code] = static_cast<std::uint8_t>(adjusted / line_range_);
    special_lines_[code] =
        static_cast<std::int16_t>(line_base_ + static_cast<int>(adjusted % line_range_));
  }
  c.at += opcode_base_ - 1u;

  const line_status tables = read_tables(sections, c.at, c.end, dwarf64, comp_dir);
  if (tables != line_status::found) return tables;
  program_ = program;
  program_size_ = static_cast<std::size_t>(unit_end - program);
  opened_ = true;
  return line_status::found;
}

line_status line_program::read_tables(const debug_sections& sections, const unsigned char* at,
                                      const unsigned char* end, bool dwarf64,
                                      const char* comp_dir) {
  byte_cursor c{at, end};
  if (version_ < 5) {
    // Directory 0 is the compilation directory, file 0 has no entry: the table counts from 1.
    directories_.push_back(directory{comp_dir, comp_dir != nullptr ? std::strlen(comp_dir) : 0});
    for (;;) {
      std::size_t size = 0;
      const char* name = c.text(&size);
      if (name == nullptr) return line_status::none;
      if (size == 0) break;
      directories_.push_back(directory{name, size});
    }
    files_.push_back(file_entry{"???", no_directory});
    for (;;) {
      if (!c.has(1)) return line_status::none;
      if (*c.at == 0) break;
      std::size_t size = 0;
      const char* name = c.text(&size);
      const std::uint64_t dir = c.uleb();
      c.uleb();  // modification time
      c.uleb();  // length
      if (!c.ok) return line_status::none;
      files_.push_back(file_entry{std::string_view(name, size), dir});
    }
  } else {
    const form_layout layout{version_, 0, static_cast<std::uint8_t>(dwarf64 ? 8 : 4)};
    // One table (the directories, then the files): its format, then each entry's path and
    // directory index, handed to `add`.
    const auto read_table = [&](auto&& add) {
      entry_format format;
      if (!read_format(c, format)) return line_status::none;
      const std::uint64_t count = c.uleb();
      if (count > 0 && !has_path(format)) return line_status::none;
      for (std::uint64_t i = 0; i < count && c.ok; ++i) {
        file_entry entry{std::string_view(), 0};
        for (const auto& [content, form] : format) {
          form_value v;
          const line_status field = read_field(c, form, layout, sections, v);
          if (field != line_status::found) return field;
          if (content == DW_LNCT_path) {
            if (v.text == nullptr) return line_status::none;
            entry.name = std::string_view(v.text, v.size);
          } else if (content == DW_LNCT_directory_index) {
            entry.directory = v.number;
          }
        }
        add(entry);
      }
      return line_status::found;
    };
    line_status read = read_table([&](const file_entry& e) {
      directories_.push_back(directory{e.name.data(), e.name.size()});
    });
    if (read == line_status::found)
      read = read_table([&](const file_entry& e) { files_.push_back(e); });
    if (read != line_status::found) return read;
  }
  if (!c.ok) return line_status::none;
  // libdw refuses the whole table when one file names a directory it does not have.
  for (const file_entry& file : files_) {
    if (file.directory != no_directory && file.directory >= directories_.size()) {
      return line_status::none;
    }
  }
  return line_status::found;
}

bool line_program::file_path(std::uint64_t index, std::string& path) const {
  // A header that failed to read may have left entries naming directories it does not have.
  if (!opened_ || index >= files_.size()) return false;
  const file_entry& file = files_[index];
  if (file.directory == no_directory || (!file.name.empty() && file.name[0] == '/')) {
    path.assign(file.name);
    return true;
  }
  const directory& dir = directories_[file.directory];
  path.clear();
  if (dir.text != nullptr) {
    path.reserve(dir.size + 1 + file.name.size());
    path.append(dir.text, dir.size);
    path += '/';
  }
  path.append(file.name);
  return true;
}

[[gnu::always_inline]] inline void line_program::advance(state& st,
                                                         std::uint64_t operations) const {
  if (max_ops_ == 1) {
    st.address += min_instruction_length_ * operations;
  } else {
    const std::uint64_t ops = st.op_index + operations;
    st.address += min_instruction_length_ * (ops / max_ops_);
    st.op_index = static_cast<std::uint32_t>(ops % max_ops_);
  }
}

// Decodes one opcode at c into st. Rows are told by the result; st then holds the row.
[[gnu::always_inline]] inline line_program::step_result line_program::decode(byte_cursor& c,
                                                                             state& st) const {
  const unsigned code = *c.at++;
  if (code >= opcode_base_) {
    advance(st, special_operations_[code]);
    st.line += static_cast<std::uint64_t>(static_cast<std::int64_t>(special_lines_[code]));
    return step_result::row;
  }
  switch (code) {
    case 0: {
      const std::uint64_t length = c.uleb();
      if (!c.ok || length == 0 || length > c.left()) return step_result::malformed;
      const unsigned char* next = c.at + length;
      const unsigned sub = *c.at;
      c.at = next;  // also past the discriminator and unknown extended opcodes
      if (sub == DW_LNE_end_sequence) return step_result::last_row;
      if (sub == DW_LNE_set_address) {
        const std::uint64_t size = length - 1;
        if (size != 1 && size != 2 && size != 4 && size != 8) return step_result::malformed;
        byte_cursor operand{next - size, next};
        st.address = operand.fixed(static_cast<unsigned>(size));
        st.op_index = 0;
      } else if (sub == DW_LNE_define_file) {
        return step_result::unsupported;  // a file added mid-program: libdw's table has it
      }
      return step_result::nothing;
    }
    case DW_LNS_copy:
      return step_result::row;
    case DW_LNS_advance_pc: {
      const std::uint64_t operations = c.uleb();
      if (!c.ok) return step_result::malformed;
      advance(st, operations);
      return step_result::nothing;
    }
    case DW_LNS_advance_line:
      st.line += static_cast<std::uint64_t>(c.sleb());
      return c.ok ? step_result::nothing : step_result::malformed;
    case DW_LNS_set_file:
      st.file = c.uleb();
      return c.ok ? step_result::nothing : step_result::malformed;
    case DW_LNS_set_column:
    case DW_LNS_set_isa:
      return c.skip_leb() ? step_result::nothing : step_result::malformed;
    case DW_LNS_negate_stmt:
    case DW_LNS_set_basic_block:
    case DW_LNS_set_prologue_end:
    case DW_LNS_set_epilogue_begin:
      return step_result::nothing;
    case DW_LNS_const_add_pc:
      advance(st, (255u - opcode_base_) / line_range_);
      return step_result::nothing;
    case DW_LNS_fixed_advance_pc:
      st.address += c.fixed(2);
      st.op_index = 0;
      return c.ok ? step_result::nothing : step_result::malformed;
    default:
      // An opcode of a later standard: its operand count is in the header.
      for (unsigned i = 0; i < opcode_lengths_[code - 1]; ++i) {
        if (!c.skip_leb()) return step_result::malformed;
      }
      return step_result::nothing;
  }
}

// One pass over the whole program: its sequences, with a checkpoint after every few rows, where a
// lookup resumes.
line_status line_program::index() {
  if (index_tried_) return indexed_;
  index_tried_ = true;
  indexed_ = line_status::none;
  byte_cursor c{program_, program_ + program_size_};
  state st;
  bool in_sequence = false;
  std::uint64_t sequence_begin = 0;
  std::uint64_t previous = 0;
  std::size_t sequence_first = 0;
  std::size_t rows_since_checkpoint = 0;
  // Fresh pages of the index cost a page fault each before the first answer; decoding a few
  // more rows on a lookup costs less.
  constexpr std::size_t checkpoint_rows = 32;
  // Compilers spend about three bytes on a row.
  checkpoints_.reserve(program_size_ / (3 * checkpoint_rows) + 1);
  while (c.at < c.end) {
    const step_result result = decode(c, st);
    if (result == step_result::nothing) continue;
    if (result == step_result::malformed || result == step_result::unsupported) {
      sequences_.clear();
      checkpoints_.clear();
      if (result == step_result::unsupported) indexed_ = line_status::unsupported;
      return indexed_;
    }
    if (!in_sequence) {
      in_sequence = true;
      sequence_begin = st.address;
      sequence_first = checkpoints_.size();
      rows_since_checkpoint = checkpoint_rows;
    } else if (st.address < previous) {
      // Rows out of address order need libdw's sorting.
      sequences_.clear();
      checkpoints_.clear();
      indexed_ = line_status::unsupported;
      return indexed_;
    }
    previous = st.address;
    if (result == step_result::last_row) {
      sequences_.push_back(sequence{sequence_begin, st.address, 0, sequence_first,
                                    checkpoints_.size() - sequence_first});
      in_sequence = false;
      st = state();
      continue;
    }
    if (++rows_since_checkpoint >= checkpoint_rows) {
      checkpoints_.push_back(checkpoint{st, static_cast<std::size_t>(c.at - program_)});
      rows_since_checkpoint = 0;
    }
  }
  // A sequence the program does not end is dropped, as libdw drops it.
  if (in_sequence) checkpoints_.resize(sequence_first);
  std::stable_sort(sequences_.begin(), sequences_.end(),
                   [](const sequence& a, const sequence& b) { return a.begin < b.begin; });
  std::uint64_t reach = 0;
  for (sequence& s : sequences_) {
    reach = std::max(reach, s.end);
    s.reach = reach;
  }
  indexed_ = line_status::found;
  return indexed_;
}

line_status line_program::find(std::uint64_t pc, line_row& row) {
  if (!opened_) return line_status::none;
  const line_status built = index();
  if (built != line_status::found) return built;
  // The sequence with the highest start at or below pc that still covers it.
  auto it = std::upper_bound(sequences_.begin(), sequences_.end(), pc,
                             [](std::uint64_t a, const sequence& s) { return a < s.begin; });
  while (it != sequences_.begin()) {
    --it;
    if (it->reach <= pc) return line_status::none;
    if (it->end <= pc) continue;
    // The last checkpoint at or below pc: its row, then the rows after it up to pc.
    const auto first = checkpoints_.begin() + static_cast<std::ptrdiff_t>(it->first);
    const auto last = first + static_cast<std::ptrdiff_t>(it->count);
    auto from = std::upper_bound(
        first, last, pc, [](std::uint64_t a, const checkpoint& p) { return a < p.row.address; });
    if (from == first) return line_status::none;
    --from;
    state current = from->row;
    state st = from->row;
    byte_cursor c{program_ + from->offset, program_ + program_size_};
    while (c.at < c.end) {
      const step_result result = decode(c, st);
      if (result == step_result::nothing) continue;
      if (result != step_result::row && result != step_result::last_row) break;
      if (st.address > pc) {
        row.file = current.file;
        row.line = static_cast<std::uint32_t>(current.line);
        return line_status::found;
      }
      if (result == step_result::last_row) break;
      current = st;
    }
    return line_status::none;
  }
  return line_status::none;
}

}  // namespace kelto::stacktrace::symbols::dwarf

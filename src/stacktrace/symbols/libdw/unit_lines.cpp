/*
 * Finds source lines and file names for compilation units by opening each unit's line program over
 * the raw debug sections of its ELF file. line_at() and file_name() go through program_of(), which
 * takes the bytes from sections_of(); both steps cache their result, failures included, until
 * clear(). A status of unsupported is passed up unchanged and tells the caller to ask libdw
 * instead, while none counts as an answer.
 */
#include "stacktrace/symbols/libdw/unit_lines.hpp"

#include <dwarf.h>
#include <gelf.h>
#include <libelf.h>

#include <cstring>

namespace kelto::stacktrace::symbols::dwarf {
namespace {

// A view into libelf's buffer, not a copy, so it must not outlive the ELF handle. A section
// without contents in the file (SHT_NOBITS) gives empty bytes.
bytes section_bytes(Elf_Scn* section, const GElf_Shdr& header) {
  if (header.sh_type == SHT_NOBITS) return bytes{};
  Elf_Data* data = elf_getdata(section, nullptr);
  if (data == nullptr || data->d_buf == nullptr) return bytes{};
  return bytes{static_cast<const unsigned char*>(data->d_buf), data->d_size};
}

}  // namespace

const unit_lines::sections& unit_lines::sections_of(Dwarf* debug) {
  auto it = sections_.find(debug);
  if (it != sections_.end()) return it->second;
  sections found{line_status::unsupported, debug_sections{}};
  Elf* elf = debug != nullptr ? dwarf_getelf(debug) : nullptr;
  std::size_t names = 0;
  const char* ident = elf != nullptr ? elf_getident(elf, nullptr) : nullptr;
  // The reader takes the bytes as little-endian, as on the machines this runs on.
  if (ident != nullptr && ident[EI_DATA] == ELFDATA2LSB && elf_getshdrstrndx(elf, &names) == 0) {
    found.status = line_status::found;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
      GElf_Shdr header;
      if (gelf_getshdr(section, &header) == nullptr) continue;
      const char* name = elf_strptr(elf, names, header.sh_name);
      if (name == nullptr || std::strncmp(name, ".debug_", 7) != 0) continue;
      bytes* slot = nullptr;
      bool optional = false;  // range lists: where they cannot be read here, libdw reads them
      if (std::strcmp(name, ".debug_line") == 0) {
        slot = &found.bytes.line;
      } else if (std::strcmp(name, ".debug_line_str") == 0) {
        slot = &found.bytes.line_str;
      } else if (std::strcmp(name, ".debug_str") == 0) {
        slot = &found.bytes.str;
      } else if (std::strcmp(name, ".debug_info") == 0) {
        slot = &found.bytes.info;
      } else if (std::strcmp(name, ".debug_abbrev") == 0) {
        slot = &found.bytes.abbrev;
      } else if (std::strcmp(name, ".debug_rnglists") == 0) {
        slot = &found.bytes.rnglists;
        optional = true;
      } else if (std::strcmp(name, ".debug_ranges") == 0) {
        slot = &found.bytes.ranges;
        optional = true;
      } else {
        continue;
      }
      // libdw inflates compressed sections when it opens them; one still compressed is not ours.
      if ((header.sh_flags & SHF_COMPRESSED) != 0) {
        // Skipping leaves the slot empty and the status alone: a compressed .debug_rnglists costs
        // only the range lists, while a compressed .debug_str makes the whole file unsupported.
        if (optional) continue;
        found.status = line_status::unsupported;
      }
      *slot = section_bytes(section, header);
    }
    // Without .debug_line the status also sends read_functions() in symbols.cpp back to libdw,
    // although .debug_info may be present.
    if (found.bytes.line.data == nullptr) found.status = line_status::unsupported;
  }
  return sections_.emplace(debug, found).first->second;
}

// The entry starts as unsupported, so a unit that fails a check below keeps that status and is not
// tried again. It is held by pointer: the reference returned stays valid while other units are
// added, until clear().
unit_lines::unit& unit_lines::program_of(Dwarf_Die* cu) {
  auto it = units_.find(cu->addr);
  if (it != units_.end()) return *it->second;
  auto made = std::make_unique<unit>();
  made->status = line_status::unsupported;
  Dwarf_Attribute attribute;
  Dwarf_Word offset = 0;
  Dwarf_Die unit_die;
  std::uint8_t unit_type = 0;
  // Split and type units keep their lines elsewhere: libdw knows where.
  if (dwarf_cu_info(cu->cu, nullptr, &unit_type, &unit_die, nullptr, nullptr, nullptr, nullptr) ==
          0 &&
      (unit_type == DW_UT_compile || unit_type == DW_UT_partial) &&
      dwarf_formudata(dwarf_attr(cu, DW_AT_stmt_list, &attribute), &offset) == 0) {
    const sections& found = sections_of(dwarf_cu_getdwarf(cu->cu));
    if (found.status == line_status::found) {
      const char* comp_dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attribute));
      made->status = made->program.open(found.bytes, offset, comp_dir);
    }
  }
  return *units_.emplace(cu->addr, std::move(made)).first->second;
}

// pc is relative to the module, with the load bias already taken off. Unless the result is found,
// file and line keep the values the caller gave them.
line_status unit_lines::line_at(Dwarf_Die* cu, Dwarf_Addr pc, std::string& file,
                                std::uint32_t& line) {
  unit& u = program_of(cu);
  if (u.status != line_status::found) return u.status;
  line_row row;
  const line_status status = u.program.find(pc, row);
  if (status != line_status::found) return status;
  // A row may name a file the table lacks: the line is still known.
  if (!u.program.file_path(row.file, file)) file.clear();
  line = row.line;
  return line_status::found;
}

// An index the table lacks gives none, not unsupported, so call_site() does not ask libdw about it
// again.
line_status unit_lines::file_name(Dwarf_Die* cu, std::uint64_t index, std::string& file) {
  unit& u = program_of(cu);
  if (u.status != line_status::found) return u.status;
  return u.program.file_path(index, file) ? line_status::found : line_status::none;
}

// Both maps are keyed by pointers into libdw's data, which a later module could reuse.
// current_session() therefore calls this when the loaded modules change.
void unit_lines::clear() {
  units_.clear();
  sections_.clear();
}

}  // namespace kelto::stacktrace::symbols::dwarf

// The line programs of the compilation units met so far, read by our own reader from the bytes
// libdw holds for each module (see dwarf/lines.hpp), so that libdw never decodes a whole table.
#pragma once

#include <elfutils/libdw.h>

#include <map>
#include <memory>
#include <string>

#include "stacktrace/symbols/dwarf/lines.hpp"

namespace kelto::stacktrace::symbols::dwarf {

class unit_lines {
 public:
  // The file and line of `pc`, an address of the unit's own (module-relative) space. unsupported
  // when the unit's program is one this reader does not serve: libdw has to answer instead.
  line_status line_at(Dwarf_Die* cu, Dwarf_Addr pc, std::string& file, std::uint32_t& line);

  // The path of a file of the unit's table (a call site's DW_AT_call_file).
  line_status file_name(Dwarf_Die* cu, std::uint64_t index, std::string& file);

  // Forgets every unit: their modules may be gone.
  void clear();

  // The sections of a module's debug information; status unsupported where they cannot be read
  // here (compressed, of another byte order).
  struct sections {
    line_status status;
    debug_sections bytes;
  };
  const sections& sections_of(Dwarf* debug);

 private:
  struct unit {
    line_status status;
    line_program program;
  };
  unit& program_of(Dwarf_Die* cu);

  std::map<const void*, std::unique_ptr<unit>> units_;  // by the unit's DIE data
  std::map<Dwarf*, sections> sections_;
};

}  // namespace kelto::stacktrace::symbols::dwarf

// The symbols of one module sorted by address, read once: libdw's own lookup walks the whole
// symbol table on every address.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <vector>

namespace kelto::stacktrace::symbols {

class symbol_table {
 public:
  // Reads the module's code symbols that have a size, from the table libdw uses for it (.symtab,
  // else .dynsym), with their load addresses.
  void read(Dwfl_Module* module);

  // The name of the symbol that covers `address`, as the table spells it (a version may follow
  // '@'); null when none does. Where several cover it, the strongest binding wins (global over
  // weak over local), then the closest start, then the first in the table. A local symbol's
  // source file, from the STT_FILE symbol the assembler put before the file's local symbols, is
  // stored in `file` where asked for (null for a global one).
  const char* find(Dwarf_Addr address, const char** file = nullptr) const;

  bool empty() const { return entries_.empty(); }

 private:
  struct entry {
    Dwarf_Addr begin;
    Dwarf_Addr end;
    const char* name;
    const char* file;    // of a local symbol, else null
    int rank;            // binding: higher is preferred
    std::uint32_t slot;  // position in the table
    Dwarf_Addr reach;    // the highest end among this symbol and those before it
  };
  std::vector<entry> entries_;  // by begin
};

}  // namespace kelto::stacktrace::symbols

// The exported names of a loaded module read from its image in memory, through the dynamic
// section the loader keeps: for a module whose file is gone (deleted, or replaced, while mapped),
// which libdw cannot open by its path.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>

namespace kelto::stacktrace::symbols {

// How strongly a symbol's binding names its address, where several symbols cover it: global over
// weak over local (the symbol table and the loaded image's table choose alike).
inline int binding_rank(unsigned char info) noexcept {
  switch (ELF64_ST_BIND(info)) {
    case STB_GLOBAL:
      return 3;
    case STB_WEAK:
      return 2;
    case STB_LOCAL:
      return 1;
    default:
      return 0;
  }
}

// The name of the dynamic symbol of code that covers `address` in the loaded module that holds it,
// as the table spells it; false when no module holds the address or no symbol covers it. Where
// several cover it, the strongest binding wins (global over weak over local).
bool loaded_symbol_at(std::uintptr_t address, std::string& name);

}  // namespace kelto::stacktrace::symbols

// The exported names of a loaded module read from its image in memory, through the dynamic
// section the loader keeps: for a module whose file is gone (deleted, or replaced, while mapped),
// which libdw cannot open by its path.
#pragma once

#include <cstdint>
#include <string>

namespace kelto::platform {

// The name of the dynamic symbol of code that covers `address` in the loaded module that holds it,
// as the table spells it; false when no module holds the address or no symbol covers it. Where
// several cover it, the strongest binding wins (global over weak over local).
bool loaded_symbol_at(std::uintptr_t address, std::string& name);

}  // namespace kelto::platform

/*
 * Turns a module's symbols into a list sorted by start address and answers which of them covers an
 * address. read() must run before find(): it filters and sorts, then stores a running maximum of
 * the ends, which lets find() stop its backward walk early. Names and files stay pointers to the
 * strings libdw handed out, so a table must not outlive its module.
 */
#include "stacktrace/symbols/libdw/symbol_table.hpp"

#include <algorithm>

#include "stacktrace/symbols/libdw/loaded_symbols.hpp"

namespace kelto::stacktrace::symbols {
namespace {

bool is_code(const GElf_Sym& symbol) {
  const int type = GELF_ST_TYPE(symbol.st_info);
  // Assembly often leaves its functions untyped.
  return type == STT_FUNC || type == STT_GNU_IFUNC || type == STT_NOTYPE;
}

}  // namespace

void symbol_table::read(Dwfl_Module* module) {
  entries_.clear();
  const int count = dwfl_module_getsymtab(module);
  // At most one entry a symbol: one allocation instead of a copy at every doubling.
  if (count > 0) entries_.reserve(static_cast<std::size_t>(count));
  // The local symbols of each source file follow its STT_FILE symbol.
  const char* file = nullptr;
  // Slot 0 is ELF's reserved null symbol. A negative count, libdw's error, skips the loop and
  // leaves the table empty.
  for (int i = 1; i < count; ++i) {
    GElf_Sym symbol;
    GElf_Addr address = 0;
    GElf_Word section = 0;
    const char* name =
        dwfl_module_getsym_info(module, i, &symbol, &address, &section, nullptr, nullptr);
    if (name != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_FILE) {
      // An unnamed STT_FILE ends the previous file's run, so later local symbols do not inherit
      // its name.
      file = *name != '\0' ? name : nullptr;
      continue;
    }
    if (name == nullptr || *name == '\0' || section == SHN_UNDEF || symbol.st_size == 0 ||
        !is_code(symbol)) {
      continue;
    }
    const bool local = GELF_ST_BIND(symbol.st_info) == STB_LOCAL;
    entries_.push_back(entry{address, address + symbol.st_size, name, local ? file : nullptr,
                             binding_rank(symbol.st_info), static_cast<std::uint32_t>(i), 0});
  }
  std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.slot < b.slot;
  });
  Dwarf_Addr reach = 0;
  for (entry& e : entries_) {
    reach = std::max(reach, e.end);
    e.reach = reach;
  }
}

const char* symbol_table::find(Dwarf_Addr address, const char** file) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), address,
                             [](Dwarf_Addr a, const entry& e) { return a < e.begin; });
  const entry* best = nullptr;
  while (it != entries_.begin()) {
    --it;
    // With [0x100, 0x200) and [0x140, 0x150), address 0x180 misses the second, but its reach of
    // 0x200 keeps the walk going to the first.
    if (it->reach <= address) break;
    if (address >= it->end) continue;
    // Closer starts come first, so an equal rank replaces the best only at the same start, where
    // slots arrive in falling order.
    if (best == nullptr || it->rank > best->rank ||
        (it->rank == best->rank && it->begin == best->begin && it->slot < best->slot)) {
      best = &*it;
    }
  }
  if (file != nullptr) *file = best != nullptr ? best->file : nullptr;
  return best != nullptr ? best->name : nullptr;
}

}  // namespace kelto::stacktrace::symbols

#include "stacktrace/symbols/libdw/unit_index.hpp"

#include <elfutils/libdw.h>

#include <algorithm>

namespace kelto::stacktrace::symbols::dwarf {

void unit_index::read(Dwfl_Module* module) {
  ranges_.clear();
  Dwarf_Addr bias = 0;
  std::size_t order = 0;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, &bias), ++order) {
    Dwarf_Addr base = 0;
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    for (std::ptrdiff_t next = 0; (next = dwarf_ranges(unit, next, &base, &low, &high)) > 0;) {
      if (low < high) ranges_.push_back(range{low, high, unit, order, 0});
    }
  }
  // Of ranges with one start, the first unit's last: find() meets it first.
  std::sort(ranges_.begin(), ranges_.end(), [](const range& a, const range& b) {
    return a.low != b.low ? a.low < b.low : a.order > b.order;
  });
  Dwarf_Addr reach = 0;
  for (range& r : ranges_) {
    reach = std::max(reach, r.high);
    r.reach = reach;
  }
}

Dwarf_Die* unit_index::find(Dwarf_Addr pc) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), pc,
                             [](Dwarf_Addr a, const range& r) { return a < r.low; });
  // Back from the closest start, as long as a range before may still reach pc.
  while (it != ranges_.begin()) {
    --it;
    if (it->reach <= pc) return nullptr;
    if (pc < it->high) return it->unit;
  }
  return nullptr;
}

}  // namespace kelto::stacktrace::symbols::dwarf

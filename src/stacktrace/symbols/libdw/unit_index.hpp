// The compilation units of a module by the code they cover, read from each unit's own ranges
// (DW_AT_low_pc and DW_AT_high_pc, or DW_AT_ranges) once per module. libdw 0.188 finds a unit
// only through .debug_aranges, which clang writes only when asked (-gdwarf-aranges); where that
// table is missing or misses a unit, this index finds it.
#pragma once

#include <elfutils/libdwfl.h>

#include <vector>

namespace kelto::stacktrace::symbols::dwarf {

class unit_index {
 public:
  // Reads the ranges of every unit of the module.
  void read(Dwfl_Module* module);

  // The unit whose code holds pc, an address of the units' own (module-relative) space; null when
  // none does. Where several do, the one whose range starts closest below pc, and of those the
  // first unit (the linker points the ranges of each unit's dropped copy of shared code, such as
  // an instantiated template, at the copy it kept).
  Dwarf_Die* find(Dwarf_Addr pc) const;

  std::size_t size() const { return ranges_.size(); }

 private:
  struct range {
    Dwarf_Addr low;
    Dwarf_Addr high;
    Dwarf_Die* unit;    // libdw's, alive as long as the module
    std::size_t order;  // of the unit in the module
    Dwarf_Addr reach;   // the highest end among this range and those before it
  };
  std::vector<range> ranges_;  // by low
};

}  // namespace kelto::stacktrace::symbols::dwarf

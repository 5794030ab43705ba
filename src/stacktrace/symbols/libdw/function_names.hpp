// The names a function's DIE carries, each taken from the first DIE that has it along the chain of
// DW_AT_abstract_origin and DW_AT_specification links, as dwarf_attr_integrate() finds them: one
// walk of the chain for the three names instead of one per name.
#pragma once

#include <elfutils/libdw.h>

namespace kelto::stacktrace::symbols {

struct function_names {
  const char* linkage = nullptr;       // DW_AT_linkage_name
  const char* mips_linkage = nullptr;  // DW_AT_MIPS_linkage_name
  const char* name = nullptr;          // DW_AT_name
};

function_names names_of(Dwarf_Die* die);

}  // namespace kelto::stacktrace::symbols

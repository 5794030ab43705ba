#include "platform/posix/function_names.hpp"

#include <dwarf.h>

namespace kelto::platform {
namespace {

// The first attribute found along the chain is the one that counts, string or not.
void take(Dwarf_Die* die, unsigned int code, bool& found, const char*& text) {
  if (found) return;
  Dwarf_Attribute attribute;
  if (dwarf_attr(die, code, &attribute) == nullptr) return;
  found = true;
  text = dwarf_formstring(&attribute);
}

}  // namespace

function_names names_of(Dwarf_Die* die) {
  function_names names;
  bool linkage = false;
  bool mips_linkage = false;
  bool name = false;
  Dwarf_Die next;
  // As long a chain as libdw follows.
  int chain = 16;
  do {
    take(die, DW_AT_linkage_name, linkage, names.linkage);
    take(die, DW_AT_MIPS_linkage_name, mips_linkage, names.mips_linkage);
    take(die, DW_AT_name, name, names.name);
    if (linkage && mips_linkage && name) break;
    Dwarf_Attribute reference;
    Dwarf_Attribute* link = dwarf_attr(die, DW_AT_abstract_origin, &reference);
    if (link == nullptr) link = dwarf_attr(die, DW_AT_specification, &reference);
    if (link == nullptr) break;
    die = dwarf_formref_die(link, &next);
  } while (die != nullptr && chain-- != 0);
  return names;
}

}  // namespace kelto::platform

#include "stacktrace/symbols/libdw/function_names.hpp"

#include <dwarf.h>

namespace kelto::stacktrace::symbols {
namespace {

// The attributes of one DIE that the chain needs, each the first of its name, gathered in one
// pass over the DIE: a dwarf_attr() call per name would pass over it five times.
struct die_links {
  Dwarf_Attribute linkage;
  Dwarf_Attribute mips_linkage;
  Dwarf_Attribute name;
  Dwarf_Attribute origin;
  Dwarf_Attribute specification;
  bool has_linkage = false;
  bool has_mips_linkage = false;
  bool has_name = false;
  bool has_origin = false;
  bool has_specification = false;
};

void keep_first(Dwarf_Attribute* attribute, Dwarf_Attribute& slot, bool& has) {
  if (has) return;
  slot = *attribute;
  has = true;
}

int gather(Dwarf_Attribute* attribute, void* arg) {
  die_links& links = *static_cast<die_links*>(arg);
  switch (dwarf_whatattr(attribute)) {
    case DW_AT_linkage_name:
      keep_first(attribute, links.linkage, links.has_linkage);
      break;
    case DW_AT_MIPS_linkage_name:
      keep_first(attribute, links.mips_linkage, links.has_mips_linkage);
      break;
    case DW_AT_name:
      keep_first(attribute, links.name, links.has_name);
      break;
    case DW_AT_abstract_origin:
      keep_first(attribute, links.origin, links.has_origin);
      break;
    case DW_AT_specification:
      keep_first(attribute, links.specification, links.has_specification);
      break;
    default:
      break;
  }
  return DWARF_CB_OK;
}

// The first attribute found along the chain is the one that counts, string or not.
void take(Dwarf_Attribute& attribute, bool has, bool& found, const char*& text) {
  if (found || !has) return;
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
    die_links links;
    dwarf_getattrs(die, gather, &links, 0);
    take(links.linkage, links.has_linkage, linkage, names.linkage);
    take(links.mips_linkage, links.has_mips_linkage, mips_linkage, names.mips_linkage);
    take(links.name, links.has_name, name, names.name);
    if (linkage && mips_linkage && name) break;
    Dwarf_Attribute* link = links.has_origin          ? &links.origin
                            : links.has_specification ? &links.specification
                                                      : nullptr;
    if (link == nullptr) break;
    die = dwarf_formref_die(link, &next);
  } while (die != nullptr && chain-- != 0);
  return names;
}

}  // namespace kelto::stacktrace::symbols

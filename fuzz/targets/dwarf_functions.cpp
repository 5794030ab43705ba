// The reader of a unit's DIEs over arbitrary bytes: it must stay inside them and end, give
// functions only when it read the unit to its end, and inlined calls only from below a function.
//
// Input: the unit's version (1 byte), 64-bit DWARF (1 byte, bit 0), the offset of the unit's DIE
// (2 bytes), the size of the abbreviations (2 bytes), the abbreviations, then .debug_info, which
// serves as the range list sections as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.hpp"
#include "stacktrace/symbols/dwarf/functions.hpp"

namespace dwarf = kelto::stacktrace::symbols::dwarf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelto::fuzz::reader in(data, size);
  dwarf::unit_layout layout;
  layout.version = static_cast<std::uint16_t>(in.number(1));
  layout.offset_size = (in.number(1) & 1) != 0 ? 8 : 4;
  layout.address_size = 8;
  layout.die = in.number(2);
  const std::size_t abbrev_size = static_cast<std::size_t>(in.number(2));
  const std::size_t start = size - in.left();
  const std::size_t split = start + (abbrev_size < in.left() ? abbrev_size : in.left());
  // Copies of their exact sizes, so that a sanitizer sees a read past either.
  const std::vector<std::uint8_t> abbrev(data + start, data + split);
  const std::vector<std::uint8_t> info(data + split, data + size);
  // The same bytes read as range lists too (a list's offset is any number the DIEs give).
  const std::vector<std::uint8_t> lists(info);
  dwarf::debug_sections sections;
  sections.abbrev = dwarf::bytes{abbrev.data(), abbrev.size()};
  sections.info = dwarf::bytes{info.data(), info.size()};
  sections.rnglists = dwarf::bytes{lists.data(), lists.size()};
  sections.ranges = sections.rnglists;
  std::vector<dwarf::function_code> functions;
  std::vector<std::uint64_t> ranged;
  dwarf::unit_dies dies;
  dwarf::line_status status = dies.open(sections, layout);
  if (status == dwarf::line_status::found) status = dies.functions(functions, ranged);
  if (status != dwarf::line_status::found && (!functions.empty() || !ranged.empty())) std::abort();
  // The inlined calls at a few addresses of each function; blocks left to libdw hold every
  // address in an odd DIE.
  const auto covers = [](std::uint64_t die) { return die % 2 == 1; };
  for (const dwarf::function_code& f : functions) {
    for (const std::uint64_t pc : {f.low, f.low + (f.high - f.low) / 2, f.high - 1}) {
      std::vector<std::uint64_t> chain;
      if (dies.inlined_at(f.die, pc, covers, chain) != dwarf::line_status::found &&
          !chain.empty()) {
        std::abort();
      }
      for (const std::uint64_t die : chain) {
        if (die <= f.die || die >= info.size()) std::abort();  // below the function, inside
      }
    }
  }
  // Every DIE named lies inside the section.
  for (const dwarf::function_code& f : functions) {
    if (f.die >= info.size()) std::abort();
  }
  for (const std::uint64_t die : ranged) {
    if (die >= info.size()) std::abort();
  }
  return 0;
}

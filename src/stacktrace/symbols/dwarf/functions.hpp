// The functions with code of one compilation unit, read straight from the bytes of .debug_info and
// .debug_abbrev: the children of the unit and of its namespaces are stepped over by their sibling
// references without libdw decoding each one. Every read is bounded by its section.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stacktrace/symbols/dwarf/lines.hpp"

namespace kelto::stacktrace::symbols::dwarf {

// Where a unit lies, as libdw reports it.
struct unit_layout {
  std::uint64_t die = 0;  // the offset of the unit's DIE in .debug_info
  std::uint16_t version = 0;
  std::uint8_t address_size = 0;
  std::uint8_t offset_size = 0;
};

// A function's code: [low, high) in the unit's addresses, and the offset of its DIE.
struct function_code {
  std::uint64_t low;
  std::uint64_t high;
  std::uint64_t die;
};

// Appends to `out` the subprograms among the unit's children (and its namespaces' children) that
// have a low_pc and a high_pc, or a range list this reader takes (one entry a range), and to
// `ranged` those whose code takes libdw to read (other range lists, indexed addresses, no
// high_pc). found when the unit was read to its end; unsupported for a
// layout this reader does not know; none when the bytes are malformed.
line_status unit_functions(const debug_sections& sections, const unit_layout& layout,
                           std::vector<function_code>& out, std::vector<std::uint64_t>& ranged);

// Whether the DIE at an offset holds the address asked about, for DIEs whose code this reader
// leaves to libdw.
using covers_test = std::function<bool(std::uint64_t die)>;

class unit_reader;

// A unit whose abbreviations are read once, for several walks of its DIEs.
class unit_dies {
 public:
  unit_dies();
  ~unit_dies();
  unit_dies(const unit_dies&) = delete;
  unit_dies& operator=(const unit_dies&) = delete;

  // Reads the unit's header and abbreviations; the sections must outlive this object.
  line_status open(const debug_sections& sections, const unit_layout& layout);

  // As unit_functions().
  line_status functions(std::vector<function_code>& out, std::vector<std::uint64_t>& ranged);

  // The inlined calls (DIE offsets) under the DIE at `scope` that hold pc, outermost first: at each
  // level the first inlined call or lexical block that holds pc, then its children, as a walk
  // with dwarf_haspc() finds them.
  line_status inlined_at(std::uint64_t scope, std::uint64_t pc, const covers_test& covers,
                         std::vector<std::uint64_t>& chain);

 private:
  std::unique_ptr<unit_reader> reader_;
};

}  // namespace kelto::stacktrace::symbols::dwarf

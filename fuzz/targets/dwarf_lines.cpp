// The line program reader over arbitrary bytes: it must stay inside them, end, and give the same
// answer for an address whatever was asked before (the index it builds on the first lookup is the
// program's, not the lookup's).
//
// Input: flags (1 byte: bit 0, no compilation directory), an address (8 bytes, little-endian),
// then the bytes that serve as .debug_line, .debug_line_str and .debug_str at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "stacktrace/symbols/dwarf/lines.hpp"

namespace dwarf = kelto::stacktrace::symbols::dwarf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelto::fuzz::reader in(data, size);
  const std::uint64_t flags = in.number(1);
  const std::uint64_t pc = in.number(8);
  // A copy of its exact size, so that a sanitizer sees a read past the end.
  const std::vector<std::uint8_t> bytes(data + (size - in.left()), data + size);
  const dwarf::bytes section{bytes.data(), bytes.size()};
  const dwarf::debug_sections sections{section, section, section, {}, {}, {}, {}};
  const char* comp_dir = (flags & 1) != 0 ? nullptr : "/comp";

  const std::uint64_t probes[] = {pc, pc + 1, pc - 1, pc + 64, pc / 2, 0};
  dwarf::line_program first;
  const dwarf::line_status opened = first.open(sections, 0, comp_dir);
  std::vector<dwarf::line_row> answers;
  std::vector<dwarf::line_status> statuses;
  for (const std::uint64_t probe : probes) {
    dwarf::line_row row;
    statuses.push_back(first.find(probe, row));
    answers.push_back(row);
    std::string path;
    if (statuses.back() == dwarf::line_status::found) first.file_path(row.file, path);
  }
  for (std::uint64_t i = 0; i < 4; ++i) {
    std::string path;
    first.file_path(i, path);
  }
  // Each address again, each from a reader that was asked nothing before.
  for (std::size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
    dwarf::line_program fresh;
    if (fresh.open(sections, 0, comp_dir) != opened) std::abort();
    dwarf::line_row row;
    if (fresh.find(probes[i], row) != statuses[i]) std::abort();
    if (statuses[i] == dwarf::line_status::found &&
        (row.file != answers[i].file || row.line != answers[i].line)) {
      std::abort();
    }
  }
  return 0;
}

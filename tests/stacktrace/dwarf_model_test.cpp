// The POSIX symbol backend's own DWARF readers and symbol index give what libdw gives: at every
// code address of this program and of the test library built with each DWARF version (and by
// clang, which writes no .debug_aranges), the same unit as libdw's and the same file and line as
// libdw's line table of that unit, the same file table as dwarf_getsrcfiles, the same
// functions and inlined calls as walks of the units with libdw and the same names of every
// function DIE as dwarf_attr_integrate; and at a dense sample of every loaded module, the same
// covering symbol as dwfl_module_addrinfo.
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "stacktrace/symbols/dwarf/functions.hpp"
#include "stacktrace/symbols/libdw/function_names.hpp"
#include "stacktrace/symbols/libdw/symbol_table.hpp"
#include "stacktrace/symbols/libdw/unit_index.hpp"
#include "stacktrace/symbols/libdw/unit_lines.hpp"
#include "test_support.hpp"

namespace dwarf = kelto::stacktrace::symbols::dwarf;

#define LINES_LIBRARY(layout) std::string lines_library_##layout(int);
LINES_LIBRARY(dwarf3)
LINES_LIBRARY(dwarf4)
LINES_LIBRARY(dwarf5)
#if defined(KELTO_TEST_CLANG_LINES)
LINES_LIBRARY(clang4)
LINES_LIBRARY(clang5)
#endif

namespace {

// Every address natively. Under valgrind, which runs this test tens of times slower, every 61st
// address (a prime, so that the offsets met vary from function to function) and the last one; of
// the symbol samples, every 61st.
const unsigned stride = kelto::test::under_valgrind() ? 61 : 1;

Dwarf_Addr next_address(Dwarf_Addr at, Dwarf_Addr last) {
  return at < last && at + stride > last ? last : at + stride;
}

struct library {
  const char* name;
  std::string (*entry)(int);
};
const library libraries[] = {
    {"DWARF 3", lines_library_dwarf3},          {"DWARF 4", lines_library_dwarf4},
    {"DWARF 5", lines_library_dwarf5},
#if defined(KELTO_TEST_CLANG_LINES)
    {"DWARF 4 by clang", lines_library_clang4}, {"DWARF 5 by clang", lines_library_clang5},
#endif
};

char* debuginfo_path = nullptr;
const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                  &debuginfo_path};

class DwarfModel : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = dwfl_begin(&callbacks);
    ASSERT_NE(session_, nullptr);
    dwfl_report_begin(session_);
    ASSERT_EQ(dwfl_linux_proc_report(session_, getpid()), 0);
    dwfl_report_end(session_, nullptr, nullptr);
  }
  void TearDown() override {
    if (session_ != nullptr) dwfl_end(session_);
  }

  Dwfl_Module* module_of(const void* code) {
    return dwfl_addrmodule(session_, reinterpret_cast<Dwarf_Addr>(code));
  }

  Dwfl* session_ = nullptr;
};

// The first unit whose own ranges hold pc, unit by unit.
Dwarf_Die* unit_by_ranges(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias) {
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, bias)) {
    if (dwarf_haspc(unit, pc - *bias) == 1) return unit;
  }
  return nullptr;
}

// The unit that holds pc: libdw's through .debug_aranges (which takes the byte past a range as
// its unit's), else by the units' own ranges.
Dwarf_Die* libdw_unit(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(module, pc, bias)) return unit;
  return unit_by_ranges(module, pc, bias);
}

// libdw's file and line of an address from the line table of that unit.
bool libdw_line(Dwfl_Module* module, Dwarf_Addr pc, std::string& file, std::uint32_t& line) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = libdw_unit(module, pc, &bias);
  Dwarf_Line* row = unit != nullptr ? dwarf_getsrc_die(unit, pc - bias) : nullptr;
  if (row == nullptr) return false;
  int number = 0;
  const char* name = dwarf_linesrc(row, nullptr, nullptr);
  file = name != nullptr ? name : "";
  line = dwarf_lineno(row, &number) == 0 && number > 0 ? static_cast<std::uint32_t>(number) : 0;
  return true;
}

using code_range = std::tuple<Dwarf_Addr, Dwarf_Addr, Dwarf_Off>;  // low, high, DIE

void add_ranges(Dwarf_Die* die, std::vector<code_range>& out) {
  Dwarf_Addr base = 0;
  Dwarf_Addr low = 0;
  Dwarf_Addr high = 0;
  for (std::ptrdiff_t next = 0; (next = dwarf_ranges(die, next, &base, &low, &high)) > 0;) {
    out.emplace_back(low, high, dwarf_dieoffset(die));
  }
}

// libdw's walk, as the backend made it before it had its own reader: the subprograms with code
// among the children of the unit and of its namespaces.
void libdw_functions(Dwarf_Die* scope, std::vector<code_range>& out) {
  Dwarf_Die child;
  if (dwarf_child(scope, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram) add_ranges(&child, out);
    if (tag == DW_TAG_namespace) libdw_functions(&child, out);
  } while (dwarf_siblingof(&child, &child) == 0);
}

// libdw sorts the rows of one address with the end of a sequence before the others, so a row of
// no length at the very end of a sequence answers for the addresses after the end, up to the next
// row: bytes of no sequence (padding between functions), where the reader gives no line, or the
// first bytes of a sequence that starts there, where the reader gives that sequence's row.
bool libdw_row_past_its_sequence(Dwfl_Module* module, Dwarf_Addr pc) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = libdw_unit(module, pc, &bias);
  Dwarf_Line* row = unit != nullptr ? dwarf_getsrc_die(unit, pc - bias) : nullptr;
  Dwarf_Addr row_address = 0;
  Dwarf_Lines* lines = nullptr;
  std::size_t count = 0;
  if (row == nullptr || dwarf_lineaddr(row, &row_address) != 0 || unit == nullptr ||
      dwarf_getsrclines(unit, &lines, &count) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Dwarf_Line* line = dwarf_onesrcline(lines, i);
    Dwarf_Addr address = 0;
    bool end = false;
    if (dwarf_lineaddr(line, &address) == 0 && address == row_address &&
        dwarf_lineendsequence(line, &end) == 0 && end) {
      return true;
    }
  }
  return false;
}

struct line_totals {
  std::size_t addresses = 0;
  std::size_t with_line = 0;
  std::size_t units = 0;
  std::size_t files = 0;
  std::size_t past_sequence = 0;
  std::size_t other_unit = 0;  // addresses where the index found another unit than libdw
};

// Every address of every unit of the module, and every file of every unit's table.
void compare_lines(Dwfl_Module* module, line_totals& totals) {
  dwarf::unit_lines ours;
  dwarf::unit_index index;
  index.read(module);
  std::size_t mismatches = 0;
  Dwarf_Addr bias = 0;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, &bias)) {
    ++totals.units;
    Dwarf_Files* files = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrcfiles(unit, &files, &count) == 0) {
      for (std::size_t i = 0; i <= count; ++i) {
        std::string path;
        const dwarf::line_status status = ours.file_name(unit, i, path);
        if (i == count) {
          EXPECT_EQ(status, dwarf::line_status::none) << "file " << i << " past the table";
          continue;
        }
        ++totals.files;
        ASSERT_EQ(status, dwarf::line_status::found) << "file " << i;
        EXPECT_EQ(path, dwarf_filesrc(files, i, nullptr, nullptr)) << "file " << i;
      }
    }
    Dwarf_Addr base = 0;
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    for (std::ptrdiff_t next = 0; (next = dwarf_ranges(unit, next, &base, &low, &high)) > 0;) {
      // One byte either side of each range as well: addresses no row of this unit covers.
      for (Dwarf_Addr at = low - 1; at <= high; at = next_address(at, high)) {
        const Dwarf_Addr pc = at + bias;
        ++totals.addresses;
        std::string want_file;
        std::uint32_t want_line = 0;
        const bool want = libdw_line(module, pc, want_file, want_line);
        Dwarf_Addr unit_bias = 0;
        Dwarf_Die* want_unit = unit_by_ranges(module, pc, &unit_bias);
        Dwarf_Die* indexed = index.find(at);
        if ((indexed == nullptr) != (want_unit == nullptr) ||
            (indexed != nullptr && dwarf_dieoffset(indexed) != dwarf_dieoffset(want_unit))) {
          if (++totals.other_unit <= 10) {
            ADD_FAILURE() << std::hex << "at 0x" << at << ": unit "
                          << (want_unit != nullptr ? dwarf_dieoffset(want_unit) : 0)
                          << " by the units' ranges, the index's "
                          << (indexed != nullptr ? dwarf_dieoffset(indexed) : 0);
          }
        }
        // The unit as the backend finds it: through .debug_aranges first, as libdw does.
        Dwarf_Die* holder = dwfl_module_addrdie(module, pc, &unit_bias);
        if (holder == nullptr) holder = indexed;
        std::string file;
        std::uint32_t line = 0;
        dwarf::line_status got = dwarf::line_status::none;
        if (holder != nullptr) got = ours.line_at(holder, pc - unit_bias, file, line);
        ASSERT_NE(got, dwarf::line_status::unsupported) << std::hex << "at 0x" << at;
        const bool have = got == dwarf::line_status::found;
        if (want) ++totals.with_line;
        const bool same = have == want && (!have || (file == want_file && line == want_line));
        if (!same && want && libdw_row_past_its_sequence(module, pc)) {
          ++totals.past_sequence;
          continue;
        }
        if (!same) {
          if (++mismatches <= 10) {
            ADD_FAILURE() << std::hex << "at 0x" << at << std::dec << ": libdw "
                          << (want ? want_file + ":" + std::to_string(want_line) : "none")
                          << ", ours " << (have ? file + ":" + std::to_string(line) : "none");
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(totals.other_unit, 0u);
}

// The layout of a unit that our readers take, as libdw reports it.
dwarf::unit_layout layout_of(Dwarf_Die* unit) {
  Dwarf_Half version = 0;
  std::uint8_t address_size = 0;
  std::uint8_t offset_size = 0;
  EXPECT_EQ(dwarf_cu_info(unit->cu, &version, nullptr, nullptr, nullptr, nullptr, &address_size,
                          &offset_size),
            0);
  return dwarf::unit_layout{dwarf_dieoffset(unit), version, address_size, offset_size};
}

// The functions of every unit, as our reader of .debug_info finds them (those it leaves to libdw
// read by libdw), are those libdw's walk finds.
void compare_functions(Dwfl_Module* module, std::size_t& functions) {
  dwarf::unit_lines cache;
  Dwarf_Addr bias = 0;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, &bias)) {
    const dwarf::unit_layout layout = layout_of(unit);
    Dwarf* debug = dwarf_cu_getdwarf(unit->cu);
    const dwarf::unit_lines::sections& sections = cache.sections_of(debug);
    ASSERT_EQ(sections.status, dwarf::line_status::found);
    std::vector<dwarf::function_code> code;
    std::vector<std::uint64_t> ranged;
    ASSERT_EQ(dwarf::unit_functions(sections.bytes, layout, code, ranged),
              dwarf::line_status::found);
    std::vector<code_range> ours;
    for (const dwarf::function_code& f : code) ours.emplace_back(f.low, f.high, f.die);
    for (const std::uint64_t offset : ranged) {
      Dwarf_Die die;
      ASSERT_NE(dwarf_offdie(debug, offset, &die), nullptr);
      add_ranges(&die, ours);
    }
    std::vector<code_range> want;
    libdw_functions(unit, want);
    std::sort(ours.begin(), ours.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ours, want);
    functions += want.size();
  }
}

// The inlined calls under `scope` that hold pc, outermost first, as the backend found them with
// libdw before it had its own reader.
void libdw_inlined(Dwarf_Die* scope, Dwarf_Addr pc, std::vector<Dwarf_Off>& chain) {
  Dwarf_Die child;
  if (dwarf_child(scope, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if ((tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) &&
        dwarf_haspc(&child, pc) == 1) {
      if (tag == DW_TAG_inlined_subroutine) chain.push_back(dwarf_dieoffset(&child));
      libdw_inlined(&child, pc, chain);
      return;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
}

// At every address of every function of the module, the chain of inlined calls our reader finds
// is libdw's.
void compare_inlined(Dwfl_Module* module, std::size_t& inlined) {
  dwarf::unit_lines cache;
  Dwarf_Addr bias = 0;
  std::size_t mismatches = 0;
  for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
       unit = dwfl_module_nextcu(module, unit, &bias)) {
    const dwarf::unit_layout layout = layout_of(unit);
    Dwarf* debug = dwarf_cu_getdwarf(unit->cu);
    dwarf::unit_dies dies;
    ASSERT_EQ(dies.open(cache.sections_of(debug).bytes, layout), dwarf::line_status::found);
    std::vector<code_range> functions;
    libdw_functions(unit, functions);
    for (const auto& [low, high, offset] : functions) {
      Dwarf_Die function;
      ASSERT_NE(dwarf_offdie(debug, offset, &function), nullptr);
      for (Dwarf_Addr pc = low; pc < high; pc = next_address(pc, high - 1)) {
        std::vector<Dwarf_Off> want;
        libdw_inlined(&function, pc, want);
        const auto covers = [debug, pc](std::uint64_t die_offset) {
          Dwarf_Die die;
          return dwarf_offdie(debug, die_offset, &die) != nullptr && dwarf_haspc(&die, pc) == 1;
        };
        std::vector<std::uint64_t> got;
        ASSERT_EQ(dies.inlined_at(offset, pc, covers, got), dwarf::line_status::found);
        inlined += want.size();
        if (std::vector<Dwarf_Off>(got.begin(), got.end()) != want && ++mismatches <= 10) {
          ADD_FAILURE() << std::hex << "at 0x" << pc << ": libdw " << want.size()
                        << " inlined calls, ours " << got.size();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

const char* integrated_text(Dwarf_Die* die, unsigned int code) {
  Dwarf_Attribute attribute;
  return dwarf_formstring(dwarf_attr_integrate(die, code, &attribute));
}

bool same_text(const char* a, const char* b) {
  return a == nullptr ? b == nullptr : b != nullptr && std::strcmp(a, b) == 0;
}

// The names of every function and inlined call under `scope`, read in one walk of each chain, are
// those dwarf_attr_integrate() finds name by name.
void compare_names(Dwarf_Die* scope, std::size_t& compared) {
  Dwarf_Die child;
  if (dwarf_child(scope, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
      const kelto::stacktrace::symbols::function_names names =
          kelto::stacktrace::symbols::names_of(&child);
      const auto offset = dwarf_dieoffset(&child);
      EXPECT_TRUE(same_text(names.linkage, integrated_text(&child, DW_AT_linkage_name))) << offset;
      EXPECT_TRUE(same_text(names.mips_linkage, integrated_text(&child, DW_AT_MIPS_linkage_name)))
          << offset;
      EXPECT_TRUE(same_text(names.name, integrated_text(&child, DW_AT_name))) << offset;
      ++compared;
    }
    compare_names(&child, compared);
  } while (dwarf_siblingof(&child, &child) == 0);
}

TEST_F(DwarfModel, LinesFilesAndFunctionsOfEveryAddressAreLibdws) {
  struct target {
    std::string name;
    const void* code;
  };
  std::vector<target> targets = {{"this program", reinterpret_cast<const void*>(&compare_lines)}};
  for (const library& l : libraries) {
    targets.push_back(target{l.name, reinterpret_cast<const void*>(l.entry)});
  }
  for (const target& t : targets) {
    SCOPED_TRACE(t.name);
    Dwfl_Module* module = module_of(t.code);
    ASSERT_NE(module, nullptr);
    line_totals totals;
    compare_lines(module, totals);
    std::size_t functions = 0;
    compare_functions(module, functions);
    EXPECT_GT(functions, 10u);
    std::size_t inlined = 0;
    compare_inlined(module, inlined);
    // The libraries are built optimized in every configuration: their chains are real.
    if (&t != &targets.front()) {
      EXPECT_GT(inlined, 100u);
    }
    std::size_t named = 0;
    Dwarf_Addr bias = 0;
    for (Dwarf_Die* unit = dwfl_module_nextcu(module, nullptr, &bias); unit != nullptr;
         unit = dwfl_module_nextcu(module, unit, &bias)) {
      compare_names(unit, named);
    }
    EXPECT_GT(named, 100u);
    // The comparison covered real tables, not modules without lines.
    EXPECT_GT(totals.units, 0u);
    EXPECT_GT(totals.files, 1u);
    EXPECT_GT(totals.with_line, 100u);
    std::printf(
        "%s: %zu units, %zu files, %zu addresses, %zu with a line (%zu past the end of a "
        "sequence)\n",
        t.name.c_str(), totals.units, totals.files, totals.addresses, totals.with_line,
        totals.past_sequence);
  }
}

// The name libdw gave before the index: its closest symbol, if that symbol covers the address.
// False where that symbol is data: the index holds code only and is asked of code only.
bool libdw_symbol(Dwfl_Module* module, Dwarf_Addr pc, const char** name) {
  GElf_Off offset = 0;
  GElf_Sym symbol;
  *name = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
  if (*name == nullptr) return true;
  const int type = GELF_ST_TYPE(symbol.st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) return false;
  if (symbol.st_size == 0 || offset >= symbol.st_size) *name = nullptr;
  return true;
}

int collect_module(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void* out) {
  static_cast<std::vector<Dwfl_Module*>*>(out)->push_back(module);
  return DWARF_CB_OK;
}

TEST_F(DwarfModel, SymbolOfEverySampledAddressIsLibdws) {
  std::vector<Dwfl_Module*> modules;
  dwfl_getmodules(session_, collect_module, &modules, 0);
  ASSERT_GT(modules.size(), 3u);
  std::size_t named = 0;
  for (Dwfl_Module* module : modules) {
    Dwarf_Addr begin = 0;
    Dwarf_Addr end = 0;
    const char* path =
        dwfl_module_info(module, nullptr, &begin, &end, nullptr, nullptr, nullptr, nullptr);
    SCOPED_TRACE(path != nullptr ? path : "?");
    kelto::stacktrace::symbols::symbol_table table;
    table.read(module);
    // Evenly spread addresses, and the edges of every symbol, where a fault would show.
    std::set<Dwarf_Addr> samples;
    const Dwarf_Addr step = std::max<Dwarf_Addr>(1, (end - begin) / 5000);
    for (Dwarf_Addr a = begin; a < end; a += step) samples.insert(a);
    const int count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
      GElf_Sym symbol;
      GElf_Addr address = 0;
      if (dwfl_module_getsym_info(module, i, &symbol, &address, nullptr, nullptr, nullptr) ==
          nullptr) {
        continue;
      }
      for (const Dwarf_Addr a :
           {address - 1, address, address + symbol.st_size - 1, address + symbol.st_size}) {
        if (a >= begin && a < end) samples.insert(a);
      }
    }
    std::size_t mismatches = 0;
    std::size_t sample = 0;
    for (const Dwarf_Addr a : samples) {
      if (sample++ % stride != 0) continue;
      const char* want = nullptr;
      if (!libdw_symbol(module, a, &want)) continue;
      const char* got = table.find(a);
      if (want != nullptr) ++named;
      const bool same =
          want == nullptr ? got == nullptr : got != nullptr && std::strcmp(want, got) == 0;
      if (!same && ++mismatches <= 10) {
        ADD_FAILURE() << std::hex << "at +0x" << a - begin << ": libdw "
                      << (want != nullptr ? want : "none") << ", ours "
                      << (got != nullptr ? got : "none");
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
  EXPECT_GT(named, 1000u / stride);
}

}  // namespace

#include "stacktrace/symbols/reader.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/linux/loader_counts.hpp"
#include "platform/stack.hpp"
#include "platform/thread.hpp"
#include "stacktrace/symbols/demangle.hpp"
#include "stacktrace/symbols/dwarf/functions.hpp"
#include "stacktrace/symbols/libdw/clone_names.hpp"
#include "stacktrace/symbols/libdw/function_names.hpp"
#include "stacktrace/symbols/libdw/loaded_symbols.hpp"
#include "stacktrace/symbols/libdw/process_modules.hpp"
#include "stacktrace/symbols/libdw/symbol_table.hpp"
#include "stacktrace/symbols/libdw/unit_index.hpp"
#include "stacktrace/symbols/libdw/unit_lines.hpp"

namespace kelto::stacktrace::symbols {
namespace {

// libdw's session is not safe from several threads: every use of it holds this lock. A fork
// takes it first, so that the child never starts with it held by a thread it does not have, nor
// with the session half changed.
std::mutex service_lock;
[[maybe_unused]] const bool fork_handlers = platform::on_fork(
    [] { service_lock.lock(); }, [] { service_lock.unlock(); }, [] { service_lock.unlock(); });
// One session for the process, started on first use and kept to the end: the modules it has
// read (symbol tables, DWARF) are the cache that later lookups share.
Dwfl* session = nullptr;
bool session_failed = false;
unsigned long long reported_adds = ~0ull;
unsigned long long reported_subs = ~0ull;
char* debuginfo_path = nullptr;
const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                  &debuginfo_path};

// The functions of each compilation unit read so far, by address, so that finding the function
// of an address reads a unit's DIE tree once and not once per address. Keyed by the unit's DIE
// data, which lives as long as its module; emptied when modules come or go.
struct function_range {
  Dwarf_Addr low;
  Dwarf_Addr high;
  Dwarf_Off die;
};
struct unit_entry {
  std::vector<function_range> ranges;      // by low address
  std::unique_ptr<dwarf::unit_dies> dies;  // null where our reader of the unit cannot serve
};
std::map<const void*, unit_entry>* unit_functions = nullptr;
// The line programs of the units read so far, and the sorted symbols of each module that
// needed one; both emptied when modules come or go.
dwarf::unit_lines* unit_lines = nullptr;
std::map<Dwfl_Module*, symbol_table>* module_symbols = nullptr;
// The units of each module by their own ranges, for the modules whose .debug_aranges did not
// hold an address asked about; emptied when modules come or go.
std::map<Dwfl_Module*, dwarf::unit_index>* module_units = nullptr;

// The files of the modules reported, by start address; empty where libdw reported them itself
// (their identity is then unknown).
std::map<Dwarf_Addr, module_file>* reported_files = nullptr;

// Reports the modules listed but those for which `skip` is true.
template <typename Skip>
void report_files(Dwfl* dwfl, const std::vector<module_file>& files, Skip skip) {
  dwfl_report_begin(dwfl);
  for (const module_file& f : files) {
    if (!skip(f)) dwfl_report_module(dwfl, f.name.c_str(), f.start, f.end);
  }
  dwfl_report_end(dwfl, nullptr, nullptr);
}

// A module that libdw would take for one it has read (same name, same addresses) although its
// file is another: libdw would keep answering from the old file.
bool replaced(const module_file& f) {
  if (reported_files == nullptr) return false;
  const auto it = reported_files->find(f.start);
  return it != reported_files->end() && it->second.name == f.name && it->second.end == f.end &&
         (it->second.device != f.device || it->second.inode != f.inode);
}

// The session with the process's current modules; null when libdw cannot serve. Lock held.
Dwfl* current_session() {
  if (session_failed) return nullptr;
  if (session == nullptr) {
    // libdw asks the servers of DEBUGINFOD_URLS for debug information it does not find on disk: a
    // network request, perhaps from a crash handler, that the program must ask for itself. libdw
    // reads the variable when it asks, so it is removed from the environment before the first
    // lookup.
    const char* opt_in = getenv("KELTO_DEBUGINFOD");
    if (opt_in == nullptr || std::strcmp(opt_in, "1") != 0) unsetenv("DEBUGINFOD_URLS");
    session = dwfl_begin(&callbacks);
    if (session == nullptr) {
      session_failed = true;
      return nullptr;
    }
  }
  const platform::loader_counts counts = platform::read_loader_counts();
  if (counts.adds != reported_adds || counts.subs != reported_subs) {
    // A module came or went. Modules reported again as they were keep what was read of them.
    if (reported_files == nullptr) reported_files = new std::map<Dwarf_Addr, module_file>();
    std::vector<module_file> files;
    dwfl_report_begin(session);
    int failed = 0;
    if (!report_process_modules(session, &files)) {
      // Reported again from the start: what the failed pass reported is dropped unless libdw
      // reports it too.
      dwfl_report_begin(session);
      failed = dwfl_linux_proc_report(session, getpid());
      files.clear();
    }
    dwfl_report_end(session, nullptr, nullptr);
    if (std::any_of(files.begin(), files.end(), replaced)) {
      // Once without the replaced files, so that libdw forgets them, then with them as new.
      report_files(session, files, replaced);
      report_files(session, files, [](const module_file&) { return false; });
    }
    reported_files->clear();
    for (module_file& f : files) reported_files->emplace(f.start, std::move(f));
    if (unit_functions != nullptr) unit_functions->clear();
    if (unit_lines != nullptr) unit_lines->clear();
    if (module_symbols != nullptr) module_symbols->clear();
    if (module_units != nullptr) module_units->clear();
    if (failed == 0) {
      reported_adds = counts.adds;
      reported_subs = counts.subs;
    }
  }
  return session;
}

// The name of a function's DIE, following its abstract origin and declaration: the demangled
// linkage name (with its scopes and parameters) where it is a C++ one, else the source name. A
// linkage name that is no mangled name is an assembler name the source gave the function (the C
// library's internal __GI___gconv_open for __gconv_open), not a name to show.
struct dwarf_name {
  std::string text;
  bool qualified = false;        // from a mangled linkage name
  const char* symbol = nullptr;  // the symbol name the function's code is given
};
dwarf_name function_name(Dwarf_Die* die) {
  dwarf_name found;
  const function_names names = names_of(die);
  const char* linkage = names.linkage != nullptr ? names.linkage : names.mips_linkage;
  found.symbol = linkage != nullptr ? linkage : names.name;
  if (linkage != nullptr && std::strncmp(linkage, "_Z", 2) == 0) {
    found.text = demangled(linkage);
    found.qualified = found.text != linkage;
  }
  if (!found.qualified) {
    const char* shown = names.name != nullptr ? names.name : linkage;
    found.text = shown != nullptr ? shown : "";
  }
  return found;
}

// A path of the unit's line table that is relative (to the unit's compilation directory, such as
// a directory the compiler was given as "include" or "../sysdeps"), joined to that directory as
// addr2line and llvm-symbolizer join it. libdw and the line table leave it relative.
void join_comp_dir(Dwarf_Die* cu, std::string& file) {
  if (file.empty() || file[0] == '/') return;
  Dwarf_Attribute attribute;
  const char* dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attribute));
  if (dir == nullptr || dir[0] == '\0') return;
  file.insert(0, 1, '/');
  file.insert(0, dir);
}

// The file and line of the call that an inlined function's DIE stands for.
void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, symbol_location& at) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0;
  Dwarf_Word line = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) == 0) {
    at.line = static_cast<std::uint32_t>(line);
  }
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) != 0) return;
  if (unit_lines->file_name(cu, file, at.file) == dwarf::line_status::unsupported) {
    Dwarf_Files* files = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrcfiles(cu, &files, &count) == 0 && file < count) {
      const char* path = dwarf_filesrc(files, file, nullptr, nullptr);
      if (path != nullptr) at.file = path;
    }
  }
  join_comp_dir(cu, at.file);
}

// The unit whose code holds pc, and the module's bias: from .debug_aranges where libdw finds it
// there, else from the units' own ranges.
Dwarf_Die* unit_at(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias) {
  if (Dwarf_Die* cu = dwfl_module_addrdie(module, pc, bias)) return cu;
  if (dwfl_module_getdwarf(module, bias) == nullptr) return nullptr;
  if (module_units == nullptr) module_units = new std::map<Dwfl_Module*, dwarf::unit_index>();
  auto it = module_units->find(module);
  if (it == module_units->end()) {
    it = module_units->emplace(module, dwarf::unit_index()).first;
    it->second.read(module);
  }
  return it->second.find(pc - *bias);
}

// The file and line of pc from the unit's line program; libdw's table where our reader cannot
// serve.
void line_of(Dwarf_Die* cu, Dwarf_Addr pc, Dwarf_Addr bias, symbol_location& at) {
  std::uint32_t line = 0;
  const dwarf::line_status found = unit_lines->line_at(cu, pc - bias, at.file, line);
  if (found != dwarf::line_status::unsupported) {
    // libdw hands the line out as an int.
    const auto number = static_cast<std::int32_t>(line);
    at.line = found == dwarf::line_status::found && number > 0 ? line : 0;
    join_comp_dir(cu, at.file);
    return;
  }
  if (Dwarf_Line* row = dwarf_getsrc_die(cu, pc - bias)) {
    int number = 0;
    const char* file = dwarf_linesrc(row, nullptr, nullptr);
    if (file != nullptr) at.file = file;
    at.line =
        dwarf_lineno(row, &number) == 0 && number > 0 ? static_cast<std::uint32_t>(number) : 0;
    join_comp_dir(cu, at.file);
  }
}

// The name of the symbol that covers pc, from the module's sorted symbols. Where libdw has no
// symbols of the module at all, its file could not be opened (deleted or replaced while mapped):
// the exported names are read from its image in memory into `loaded`.
const char* symbol_at(Dwfl_Module* module, Dwarf_Addr pc, std::string& loaded, const char** file) {
  if (module_symbols == nullptr) module_symbols = new std::map<Dwfl_Module*, symbol_table>();
  auto it = module_symbols->find(module);
  if (it == module_symbols->end()) {
    it = module_symbols->emplace(module, symbol_table()).first;
    it->second.read(module);
  }
  *file = nullptr;
  if (it->second.empty()) {
    return loaded_symbol_at(static_cast<std::uintptr_t>(pc), loaded) ? loaded.c_str() : nullptr;
  }
  return it->second.find(pc, file);
}

void add_ranges(Dwarf_Die* die, std::vector<function_range>& ranges) {
  Dwarf_Addr base = 0;
  Dwarf_Addr low = 0;
  Dwarf_Addr high = 0;
  std::ptrdiff_t next = 0;
  while ((next = dwarf_ranges(die, next, &base, &low, &high)) > 0) {
    ranges.push_back(function_range{low, high, dwarf_dieoffset(die)});
  }
}

// Namespaces nest no deeper in real code (g++ refuses more than 255 levels); the functions of
// deeper ones are left to the symbol table. Each level costs a frame of the walk, and debug
// information may nest as deep as it likes.
constexpr int namespace_depth_limit = 256;

// The functions with code among the children of a unit or namespace. Compilers place function
// definitions there (a member function's definition too, pointing at its declaration), so the
// bodies, classes and types, most of a unit, are stepped over unread.
void add_functions(Dwarf_Die* scope, std::vector<function_range>& ranges, int depth = 0) {
  Dwarf_Die child;
  if (dwarf_child(scope, &child) != 0) return;
  for (;;) {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_subprogram) {
      // Most are declarations or abstract instances of inlined functions, without code: the
      // abbreviation tells so without decoding any attribute.
      if (dwarf_hasattr(&child, DW_AT_low_pc) != 0 || dwarf_hasattr(&child, DW_AT_ranges) != 0) {
        add_ranges(&child, ranges);
      }
    } else if (tag == DW_TAG_namespace && depth < namespace_depth_limit) {
      add_functions(&child, ranges, depth + 1);
    }
    Dwarf_Die next;
    if (dwarf_siblingof(&child, &next) != 0) return;
    child = next;
  }
}

// The functions of a unit as our own reader of .debug_info finds them, those it leaves to libdw
// (several ranges) read by libdw. False where the reader cannot serve.
bool read_functions(Dwarf_Die* cu, unit_entry& entry) {
  Dwarf_Half version = 0;
  std::uint8_t unit_type = 0;
  std::uint8_t address_size = 0;
  std::uint8_t offset_size = 0;
  if (dwarf_cu_info(cu->cu, &version, &unit_type, nullptr, nullptr, nullptr, &address_size,
                    &offset_size) != 0) {
    return false;
  }
  Dwarf* debug = dwarf_cu_getdwarf(cu->cu);
  const dwarf::unit_lines::sections& sections = unit_lines->sections_of(debug);
  if (sections.status != dwarf::line_status::found) return false;
  const dwarf::unit_layout layout{dwarf_dieoffset(cu), version, address_size, offset_size};
  auto dies = std::make_unique<dwarf::unit_dies>();
  std::vector<dwarf::function_code> code;
  std::vector<std::uint64_t> ranged;
  if (dies->open(sections.bytes, layout) != dwarf::line_status::found ||
      dies->functions(code, ranged) != dwarf::line_status::found) {
    return false;
  }
  for (const dwarf::function_code& f : code) {
    entry.ranges.push_back(function_range{f.low, f.high, f.die});
  }
  for (const std::uint64_t offset : ranged) {
    Dwarf_Die die;
    if (dwarf_offdie(debug, offset, &die) != nullptr) add_ranges(&die, entry.ranges);
  }
  entry.dies = std::move(dies);
  return true;
}

// The DIE of the function (not inlined) whose code holds pc, a unit-relative address, and the
// unit's entry.
unit_entry* function_at(Dwarf_Die* cu, Dwarf_Addr pc, Dwarf_Die* function) {
  if (unit_functions == nullptr) unit_functions = new std::map<const void*, unit_entry>();
  auto it = unit_functions->find(cu->addr);
  if (it == unit_functions->end()) {
    unit_entry entry;
    if (!read_functions(cu, entry)) {
      entry = unit_entry();
      add_functions(cu, entry.ranges);
    }
    // Functions that start at one address keep the order of their DIEs.
    std::sort(entry.ranges.begin(), entry.ranges.end(),
              [](const function_range& a, const function_range& b) {
                return a.low != b.low ? a.low < b.low : a.die < b.die;
              });
    it = unit_functions->emplace(cu->addr, std::move(entry)).first;
  }
  const std::vector<function_range>& ranges = it->second.ranges;
  auto after = std::upper_bound(ranges.begin(), ranges.end(), pc,
                                [](Dwarf_Addr a, const function_range& r) { return a < r.low; });
  if (after == ranges.begin()) return nullptr;
  const function_range& candidate = *(after - 1);
  if (pc >= candidate.high) return nullptr;
  if (dwarf_offdie(dwarf_cu_getdwarf(cu->cu), candidate.die, function) == nullptr) return nullptr;
  return &it->second;
}

// The inlined calls inside `scope` that hold pc, outermost first: at each level the first inlined
// call or lexical block that holds pc, then its children. A loop, one level after the other:
// blocks may nest as deep as the data goes.
void inlined_at(Dwarf_Die* scope, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain) {
  Dwarf_Die child;
  if (dwarf_child(scope, &child) != 0) return;
  for (;;) {
    const int tag = dwarf_tag(&child);
    if ((tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) &&
        dwarf_haspc(&child, pc) == 1) {
      if (tag == DW_TAG_inlined_subroutine) chain.push_back(child);
      Dwarf_Die inner;
      if (dwarf_child(&child, &inner) != 0) return;
      child = inner;
      continue;
    }
    Dwarf_Die next;
    if (dwarf_siblingof(&child, &next) != 0) return;
    child = next;
  }
}

// The same from our reader of the unit's DIEs, libdw asked only about DIEs of several ranges.
// False where the reader cannot serve.
bool read_inlined(unit_entry& entry, Dwarf_Die* cu, Dwarf_Die* function, Dwarf_Addr pc,
                  std::vector<Dwarf_Die>& chain) {
  if (entry.dies == nullptr) return false;
  Dwarf* debug = dwarf_cu_getdwarf(cu->cu);
  const auto covers = [debug, pc](std::uint64_t offset) {
    Dwarf_Die die;
    return dwarf_offdie(debug, offset, &die) != nullptr && dwarf_haspc(&die, pc) == 1;
  };
  std::vector<std::uint64_t> offsets;
  if (entry.dies->inlined_at(dwarf_dieoffset(function), pc, covers, offsets) !=
      dwarf::line_status::found) {
    return false;
  }
  for (const std::uint64_t offset : offsets) {
    Dwarf_Die die;
    if (dwarf_offdie(debug, offset, &die) == nullptr) return false;
    chain.push_back(die);
  }
  return true;
}

// What the service knows of a module. Lock held.
bool describe_module(Dwfl_Module* found, symbol_module& module) {
  Dwarf_Addr begin = 0;
  Dwarf_Addr end = 0;
  const char* name =
      dwfl_module_info(found, nullptr, &begin, &end, nullptr, nullptr, nullptr, nullptr);
  module.begin = begin;
  module.end = end;
  module.path = name != nullptr ? name : "";
  const auto file = reported_files->find(begin);
  module.device = file != reported_files->end() ? file->second.device : 0;
  module.inode = file != reported_files->end() ? file->second.inode : 0;
  return true;
}

}  // namespace

namespace {

// The loader's name of the module at `address`; empty when the loader has none (a module that
// went away meanwhile), as the listing then names none either. Asked without the service lock: the
// loader's walk takes turns with fork() through a lock of its own, whose fork handler runs before
// the service lock's.
std::string loader_name(const void* address) {
  const void* base = nullptr;
  char name[4096];
  if (platform::region_allocation_base(address, &base) && base != nullptr) {
    const std::uint32_t length = platform::module_file_name(base, name, sizeof name);
    if (length != 0 && length < sizeof name) return std::string(name, length);
  }
  return std::string();
}

}  // namespace

bool find_symbol_module(const void* address, symbol_module& module) {
  {
    std::lock_guard<std::mutex> hold(service_lock);
    Dwfl* dwfl = current_session();
    if (dwfl == nullptr) return false;
    Dwfl_Module* found = dwfl_addrmodule(dwfl, reinterpret_cast<Dwarf_Addr>(address));
    if (found == nullptr || !describe_module(found, module)) return false;
  }
  module.name = loader_name(address);
  return true;
}

bool describe_code(const symbol_module& asked, const void* address,
                   std::vector<symbol_location>& out) {
  out.clear();
  std::lock_guard<std::mutex> hold(service_lock);
  Dwfl* dwfl = current_session();
  if (dwfl == nullptr) return true;
  const auto pc = reinterpret_cast<Dwarf_Addr>(address);
  Dwfl_Module* module = dwfl_addrmodule(dwfl, pc);
  // The module found before may have been unloaded since, and another loaded in its place.
  symbol_module found;
  if (module == nullptr || !describe_module(module, found) || found.begin != asked.begin ||
      found.path != asked.path || found.device != asked.device || found.inode != asked.inode) {
    return false;
  }

  if (unit_lines == nullptr) unit_lines = new dwarf::unit_lines();

  // Where the address itself lies, from the line table.
  symbol_location at;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = unit_at(module, pc, &bias);
  if (cu != nullptr) line_of(cu, pc, bias, at);

  // The functions around it, innermost first: inlined calls, then the function itself.
  Dwarf_Die function;
  bool qualified = false;
  const char* function_symbol = nullptr;
  unit_entry* entry = cu != nullptr ? function_at(cu, pc - bias, &function) : nullptr;
  if (entry != nullptr) {
    std::vector<Dwarf_Die> chain;
    if (!read_inlined(*entry, cu, &function, pc - bias, chain)) {
      chain.clear();
      inlined_at(&function, pc - bias, chain);
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
      at.function = function_name(&chain[i]).text;
      out.push_back(at);
      at = symbol_location();
      call_site(cu, &chain[i], at);
    }
    const dwarf_name name = function_name(&function);
    at.function = name.text;
    qualified = name.qualified;
    function_symbol = name.symbol;
    out.push_back(at);
  }

  // The symbol table names the function without debug information, marks a clone GCC made of
  // it (its symbol is the function's own with a suffix), and names a C++ function with its scopes
  // and parameters where DWARF gives the bare name. A symbol that does not cover the address (no
  // size, or the address past its end) names nothing for certain. An alias of the function
  // (another symbol at its address) does not replace the name the debug information gives.
  std::string loaded;
  const char* symbol_file = nullptr;
  const char* symbol = symbol_at(module, pc, loaded, &symbol_file);
  if (symbol != nullptr) {
    // A versioned symbol carries its version after '@' (__libc_start_main@@GLIBC_2.34).
    const char* version = std::strchr(symbol, '@');
    const std::string_view spelled =
        version == nullptr ? std::string_view(symbol) : std::string_view(symbol, version - symbol);
    const clone_name clone = split_clone(spelled);
    const std::string base(clone.base);
    if (!out.empty() && function_symbol != nullptr && base == function_symbol) {
      // The symbol of the function the debug information named: its name is already shown,
      // demangled once.
      out.back().function += clone.marks;
    } else {
      std::string text = demangled(base.c_str());
      if (out.empty()) {
        // Without debug information for the address, a local function's source file is the one
        // its STT_FILE symbol names (no line), as addr2line and llvm-symbolizer give it.
        if (at.file.empty() && symbol_file != nullptr) at.file = symbol_file;
        out.push_back(at);
        out.back().function = std::move(text) + clone.marks;
      } else if (text == out.back().function) {
        out.back().function += clone.marks;
      } else if (out.back().function.empty() || (!qualified && text != base)) {
        out.back().function = std::move(text) + clone.marks;
      }
    }
  }
  if (out.empty() && !at.file.empty()) out.push_back(at);
  return true;
}

}  // namespace kelto::stacktrace::symbols

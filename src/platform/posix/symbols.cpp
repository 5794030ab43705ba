#include "platform/symbols.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kelto::platform {
namespace {

// libdw's session is not safe from several threads: every use of it holds this lock.
std::mutex service_lock;
// One session for the process, started on first use and kept to the end: the modules it has
// read (symbol tables, DWARF) are the cache that later lookups share.
Dwfl* session = nullptr;
bool session_failed = false;
unsigned long long reported_adds = ~0ull;
unsigned long long reported_subs = ~0ull;
char* debuginfo_path = nullptr;
const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                  &debuginfo_path};

int read_load_counts(dl_phdr_info* info, std::size_t size, void* data) {
  auto* counts = static_cast<unsigned long long*>(data);
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    counts[0] = info->dlpi_adds;
    counts[1] = info->dlpi_subs;
  }
  return 1;  // one module tells the process-wide counts
}

// The session with the process's current modules; null when libdw cannot serve. Lock held.
Dwfl* current_session() {
  if (session_failed) return nullptr;
  if (session == nullptr) {
    session = dwfl_begin(&callbacks);
    if (session == nullptr) {
      session_failed = true;
      return nullptr;
    }
  }
  unsigned long long counts[2] = {0, 0};
  dl_iterate_phdr(read_load_counts, counts);
  if (counts[0] != reported_adds || counts[1] != reported_subs) {
    // A module came or went. Modules reported again as they were keep what was read of them.
    dwfl_report_begin(session);
    const int failed = dwfl_linux_proc_report(session, getpid());
    dwfl_report_end(session, nullptr, nullptr);
    if (failed == 0) {
      reported_adds = counts[0];
      reported_subs = counts[1];
    }
  }
  return session;
}

std::string demangled(const char* name) {
  if (name == nullptr) return std::string();
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (text == nullptr) return name;
  std::string result(text);
  std::free(text);
  return result;
}

// The name of a function's DIE, following its abstract origin and declaration.
std::string function_name(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
  if (linkage == nullptr) {
    linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute));
  }
  if (linkage != nullptr) return demangled(linkage);
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attribute));
  return name != nullptr ? name : std::string();
}

// The file and line of the call that an inlined function's DIE stands for.
void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, symbol_location& at) {
  Dwarf_Attribute attribute;
  Dwarf_Word file = 0;
  Dwarf_Word line = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &line) == 0) {
    at.line = static_cast<std::uint32_t>(line);
  }
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &file) == 0 &&
      dwarf_getsrcfiles(cu, &files, &count) == 0 && file < count) {
    const char* path = dwarf_filesrc(files, file, nullptr, nullptr);
    if (path != nullptr) at.file = path;
  }
}

}  // namespace

bool find_symbol_module(const void* address, symbol_module& module) {
  std::lock_guard<std::mutex> hold(service_lock);
  Dwfl* dwfl = current_session();
  if (dwfl == nullptr) return false;
  Dwfl_Module* found = dwfl_addrmodule(dwfl, reinterpret_cast<Dwarf_Addr>(address));
  if (found == nullptr) return false;
  Dwarf_Addr begin = 0;
  Dwarf_Addr end = 0;
  const char* name =
      dwfl_module_info(found, nullptr, &begin, &end, nullptr, nullptr, nullptr, nullptr);
  module.begin = begin;
  module.end = end;
  module.path = name != nullptr ? name : "";
  return true;
}

void describe_code(const symbol_module&, const void* address, std::vector<symbol_location>& out) {
  out.clear();
  std::lock_guard<std::mutex> hold(service_lock);
  Dwfl* dwfl = current_session();
  if (dwfl == nullptr) return;
  const auto pc = reinterpret_cast<Dwarf_Addr>(address);
  Dwfl_Module* module = dwfl_addrmodule(dwfl, pc);
  if (module == nullptr) return;

  // Where the address itself lies, from the line table.
  symbol_location at;
  if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file != nullptr) at.file = file;
    at.line = number > 0 ? static_cast<std::uint32_t>(number) : 0;
  }

  // The functions around it, innermost first: inlined calls, then the function itself. The
  // scopes of the address lead to the innermost function; an inlined one's callers are the
  // scopes that hold its DIE (the scopes of the address continue with where it was defined).
  Dwarf_Addr bias = 0;
  if (Dwarf_Die* cu = dwfl_module_addrdie(module, pc, &bias)) {
    Dwarf_Die* scopes = nullptr;
    const int count = dwarf_getscopes(cu, pc - bias, &scopes);
    int innermost = 0;
    while (innermost < count && dwarf_tag(&scopes[innermost]) != DW_TAG_inlined_subroutine &&
           dwarf_tag(&scopes[innermost]) != DW_TAG_subprogram) {
      ++innermost;
    }
    Dwarf_Die* chain = nullptr;
    int chain_count = 0;
    if (innermost < count) {
      if (dwarf_tag(&scopes[innermost]) == DW_TAG_inlined_subroutine) {
        chain_count = dwarf_getscopes_die(&scopes[innermost], &chain);
      } else {
        chain = &scopes[innermost];
        chain_count = 1;
      }
    }
    for (int i = 0; i < chain_count; ++i) {
      const int tag = dwarf_tag(&chain[i]);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
      at.function = function_name(&chain[i]);
      out.push_back(at);
      if (tag == DW_TAG_subprogram) break;
      at = symbol_location();
      call_site(cu, &chain[i], at);
    }
    if (chain != nullptr && chain != &scopes[innermost]) std::free(chain);
    std::free(scopes);
  }

  // The symbol table names the function on the stack fully qualified (DWARF may give a member
  // function's bare name), and names it without debug information. A symbol that does not
  // cover the address (no size, or the address past its end) names nothing for certain.
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* name = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name != nullptr && symbol.st_size > 0 && offset < symbol.st_size) {
    if (out.empty()) out.push_back(at);
    // A versioned symbol carries its version after '@' (__libc_start_main@@GLIBC_2.34).
    const char* version = std::strchr(name, '@');
    out.back().function = demangled(version == nullptr ? name : std::string(name, version).c_str());
  }
  if (out.empty() && !at.file.empty()) out.push_back(at);
}

}  // namespace kelto::platform

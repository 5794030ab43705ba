#include "platform/symbols.hpp"

#include <windows.h>
// dbghelp.h needs windows.h before it.
#include <dbghelp.h>

#include <cstring>
#include <mutex>

#include "platform/demangle.hpp"

// The inline-frame calls of DbgHelp 6.3 and later; mingw-w64's header does not declare them all
// (its import library has them).
extern "C" {
DWORD WINAPI SymAddrIncludeInlineTrace(HANDLE process, DWORD64 address);
BOOL WINAPI SymQueryInlineTrace(HANDLE process, DWORD64 start, DWORD start_context,
                                DWORD64 start_return, DWORD64 current, LPDWORD current_context,
                                LPDWORD current_index);
BOOL WINAPI SymFromInlineContext(HANDLE process, DWORD64 address, ULONG context,
                                 PDWORD64 displacement, PSYMBOL_INFO symbol);
BOOL WINAPI SymGetLineFromInlineContext(HANDLE process, DWORD64 address, ULONG context,
                                        DWORD64 module_base, PDWORD displacement,
                                        PIMAGEHLP_LINE64 line);
}

namespace kelto::platform {
namespace {

// DbgHelp's functions are single-threaded: every call holds this lock.
std::mutex service_lock;
bool started = false;
bool start_failed = false;

// The modules DbgHelp was given, by base, and whether it found more than their export tables.
struct loaded_module {
  std::uintptr_t base;
  std::string path;
  bool exports_only;
};
std::vector<loaded_module>* loaded = nullptr;

bool start() {
  if (started) return true;
  if (start_failed) return false;
  SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                SYMOPT_NO_PROMPTS);
  // Modules are handed over one by one as frames need them (a module loaded after this call is
  // found too).
  if (!SymInitialize(GetCurrentProcess(), nullptr, FALSE)) {
    start_failed = true;
    return false;
  }
  loaded = new std::vector<loaded_module>();
  started = true;
  return true;
}

// DbgHelp's record of the module, loading it on first use. Null when DbgHelp cannot read it.
const loaded_module* load(const symbol_module& module) {
  const HANDLE process = GetCurrentProcess();
  for (auto it = loaded->begin(); it != loaded->end(); ++it) {
    if (it->base != module.begin) continue;
    if (it->path == module.path) return &*it;
    // Another module now lies where one was unloaded.
    SymUnloadModule64(process, it->base);
    loaded->erase(it);
    break;
  }
  const DWORD64 base = SymLoadModuleEx(process, nullptr, module.path.c_str(), nullptr, module.begin,
                                       static_cast<DWORD>(module.end - module.begin), nullptr, 0);
  if (base == 0 && GetLastError() != ERROR_SUCCESS) return nullptr;
  IMAGEHLP_MODULE64 info;
  std::memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  const bool known = SymGetModuleInfo64(process, module.begin, &info) != FALSE;
  loaded->push_back(loaded_module{module.begin, module.path,
                                  !known || info.SymType == SymExport || info.SymType == SymNone});
  return &loaded->back();
}

struct symbol_buffer {
  SYMBOL_INFO info;
  char name[1024];
};

// The function's name from DbgHelp's answer, or "" when the answer names no function for certain:
// an export table gives the nearest export below the address, which may be another function.
std::string function_of(BOOL found, const SYMBOL_INFO& info, DWORD64 displacement,
                        bool exports_only) {
  if (!found || info.NameLen == 0) return std::string();
  if (info.Size != 0 ? displacement >= info.Size : exports_only && displacement != 0) {
    return std::string();
  }
  return demangled(info.Name);
}

void take_line(BOOL found, const IMAGEHLP_LINE64& line, symbol_location& at) {
  if (!found) return;
  if (line.FileName != nullptr) at.file = line.FileName;
  at.line = line.LineNumber;
}

}  // namespace

bool find_symbol_module(const void* address, symbol_module& module) {
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(address, &region, sizeof region) == 0 || region.Type != MEM_IMAGE ||
      region.AllocationBase == nullptr) {
    return false;
  }
  const auto* base = static_cast<const unsigned char*>(region.AllocationBase);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
  char path[MAX_PATH];
  const DWORD length =
      GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  module.begin = reinterpret_cast<std::uintptr_t>(base);
  module.end = module.begin + nt->OptionalHeader.SizeOfImage;
  module.path.assign(path, length);
  return true;
}

bool describe_code(const symbol_module& module, const void* address,
                   std::vector<symbol_location>& out) {
  out.clear();
  std::lock_guard<std::mutex> hold(service_lock);
  if (!start()) return true;
  const loaded_module* record = load(module);
  if (record == nullptr) return true;
  const HANDLE process = GetCurrentProcess();
  const auto pc = reinterpret_cast<DWORD64>(address);
  symbol_buffer symbol;
  DWORD64 displacement = 0;
  DWORD line_displacement = 0;
  IMAGEHLP_LINE64 line;

  // Functions inlined at the address come first, each with the place of the address or of the
  // call inlined into the next one; the last is the function on the stack.
  const DWORD inlined = SymAddrIncludeInlineTrace(process, pc);
  DWORD context = 0;
  DWORD index = 0;
  if (inlined != 0 && SymQueryInlineTrace(process, pc, 0, pc, pc, &context, &index)) {
    for (DWORD i = 0; i <= inlined; ++i) {
      symbol_location at;
      std::memset(&symbol, 0, sizeof symbol);
      symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
      symbol.info.MaxNameLen = sizeof symbol.name;
      const BOOL found =
          SymFromInlineContext(process, pc, context + i, &displacement, &symbol.info);
      // An inlined function's size is not its range: the context says it holds the address.
      at.function = found ? demangled(symbol.info.Name) : std::string();
      std::memset(&line, 0, sizeof line);
      line.SizeOfStruct = sizeof line;
      take_line(SymGetLineFromInlineContext(process, pc, context + i, module.begin,
                                            &line_displacement, &line),
                line, at);
      out.push_back(at);
    }
    return true;
  }

  symbol_location at;
  std::memset(&symbol, 0, sizeof symbol);
  symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol.info.MaxNameLen = sizeof symbol.name;
  const BOOL found = SymFromAddr(process, pc, &displacement, &symbol.info);
  at.function = function_of(found, symbol.info, displacement, record->exports_only);
  std::memset(&line, 0, sizeof line);
  line.SizeOfStruct = sizeof line;
  take_line(SymGetLineFromAddr64(process, pc, &line_displacement, &line), line, at);
  if (!at.function.empty() || !at.file.empty()) out.push_back(at);
  return true;
}

}  // namespace kelto::platform

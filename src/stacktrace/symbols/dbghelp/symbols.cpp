#include "stacktrace/symbols/reader.hpp"

#include <windows.h>
// dbghelp.h needs windows.h before it.
#include <dbghelp.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "stacktrace/symbols/dbghelp/search_path.hpp"
#include "stacktrace/symbols/demangle.hpp"

// The inline-frame calls of DbgHelp 6.3 and later; mingw-w64's header does not declare them all
// (its import library has them).
extern "C" {
DWORD WINAPI SymAddrIncludeInlineTrace(HANDLE process, DWORD64 address);
BOOL WINAPI SymQueryInlineTrace(HANDLE process, DWORD64 start, DWORD start_context,
                                DWORD64 start_return, DWORD64 current, LPDWORD current_context,
                                LPDWORD current_index);
BOOL WINAPI SymFromInlineContextW(HANDLE process, DWORD64 address, ULONG context,
                                  PDWORD64 displacement, PSYMBOL_INFOW symbol);
BOOL WINAPI SymGetLineFromInlineContextW(HANDLE process, DWORD64 address, ULONG context,
                                         DWORD64 module_base, PDWORD displacement,
                                         PIMAGEHLP_LINEW64 line);
}

namespace kelto::stacktrace::symbols {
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

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return std::string();
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

// DbgHelp's search path. Left to DbgHelp (null: it reads _NT_SYMBOL_PATH and
// _NT_ALTERNATE_SYMBOL_PATH, symbol servers included) only when KELTO_SYMBOL_SERVER=1 asks for it:
// a symbol server is a network request, perhaps from a crash handler, that the program must ask
// for itself.
std::wstring search_path(bool& servers) {
  const std::wstring opt_in = environment(L"KELTO_SYMBOL_SERVER");
  servers = opt_in == L"1";
  if (servers) return std::wstring();
  return symbol_search_path(L".", environment(L"_NT_SYMBOL_PATH"),
                            environment(L"_NT_ALTERNATE_SYMBOL_PATH"));
}

bool start() {
  if (started) return true;
  if (start_failed) return false;
  SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                SYMOPT_NO_PROMPTS);
  bool servers = false;
  const std::wstring path = search_path(servers);
  // Modules are handed over one by one as frames need them (a module loaded after this call is
  // found too).
  if (!SymInitializeW(GetCurrentProcess(), servers ? nullptr : path.c_str(), FALSE)) {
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
  const std::wstring path = widen(module.path);
  // DbgHelp takes the image's name into buffers of MAX_PATH characters (wine's overflows): a
  // longer path is opened here, in its long form, and handed over open under the file's name
  // alone. A .pdb beside such a module is then found through the search path only.
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring name = path;
  if (path.size() >= MAX_PATH) {
    name = path.substr(path.find_last_of(L"\\/") + 1);
    const std::wstring long_form = path.compare(0, 4, L"\\\\?\\") == 0 ? path : L"\\\\?\\" + path;
    file = CreateFileW(long_form.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  const DWORD64 base = SymLoadModuleExW(process, file != INVALID_HANDLE_VALUE ? file : nullptr,
                                        name.c_str(), nullptr, module.begin,
                                        static_cast<DWORD>(module.end - module.begin), nullptr, 0);
  const DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (base == 0 && error != ERROR_SUCCESS) return nullptr;
  IMAGEHLP_MODULEW64 info;
  std::memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  const bool known = SymGetModuleInfoW64(process, module.begin, &info) != FALSE;
  loaded->push_back(loaded_module{module.begin, module.path,
                                  !known || info.SymType == SymExport || info.SymType == SymNone});
  return &loaded->back();
}

struct symbol_buffer {
  SYMBOL_INFOW info;
  wchar_t name[1024];
};

std::string name_of(const SYMBOL_INFOW& info) {
  return demangled(narrow(info.Name, std::wcslen(info.Name)).c_str());
}

// The function's name from DbgHelp's answer, or "" when the answer names no function for certain:
// an export table gives the nearest export below the address, which may be another function.
std::string function_of(BOOL found, const SYMBOL_INFOW& info, DWORD64 displacement,
                        bool exports_only) {
  if (!found || info.NameLen == 0) return std::string();
  if (info.Size != 0 ? displacement >= info.Size : exports_only && displacement != 0) {
    return std::string();
  }
  return name_of(info);
}

void take_line(BOOL found, const IMAGEHLP_LINEW64& line, symbol_location& at) {
  if (!found) return;
  if (line.FileName != nullptr) at.file = narrow(line.FileName, std::wcslen(line.FileName));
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
  // Paths may be as long as the system allows (32,767 characters), far past MAX_PATH.
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  for (;;) {
    length = GetModuleFileNameW(static_cast<HMODULE>(region.AllocationBase), path.data(),
                                static_cast<DWORD>(path.size()));
    if (length == 0) return false;
    if (length < path.size()) break;
    if (path.size() >= 32768) return false;
    path.resize(path.size() * 2);
  }
  module.begin = reinterpret_cast<std::uintptr_t>(base);
  module.end = module.begin + nt->OptionalHeader.SizeOfImage;
  module.path = narrow(path.data(), length);
  module.name = module.path;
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
  IMAGEHLP_LINEW64 line;

  // Functions inlined at the address come first, each with the place of the address or of the
  // call inlined into the next one; the last is the function on the stack.
  const DWORD inlined = SymAddrIncludeInlineTrace(process, pc);
  DWORD context = 0;
  DWORD index = 0;
  if (inlined != 0 && SymQueryInlineTrace(process, pc, 0, pc, pc, &context, &index)) {
    for (DWORD i = 0; i <= inlined; ++i) {
      symbol_location at;
      std::memset(&symbol, 0, sizeof symbol);
      symbol.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
      symbol.info.MaxNameLen = sizeof symbol.name / sizeof symbol.name[0];
      const BOOL found =
          SymFromInlineContextW(process, pc, context + i, &displacement, &symbol.info);
      // An inlined function's size is not its range: the context says it holds the address.
      at.function = found ? name_of(symbol.info) : std::string();
      std::memset(&line, 0, sizeof line);
      line.SizeOfStruct = sizeof line;
      take_line(SymGetLineFromInlineContextW(process, pc, context + i, module.begin,
                                             &line_displacement, &line),
                line, at);
      out.push_back(at);
    }
    return true;
  }

  symbol_location at;
  std::memset(&symbol, 0, sizeof symbol);
  symbol.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
  symbol.info.MaxNameLen = sizeof symbol.name / sizeof symbol.name[0];
  const BOOL found = SymFromAddrW(process, pc, &displacement, &symbol.info);
  at.function = function_of(found, symbol.info, displacement, record->exports_only);
  std::memset(&line, 0, sizeof line);
  line.SizeOfStruct = sizeof line;
  take_line(SymGetLineFromAddrW64(process, pc, &line_displacement, &line), line, at);
  if (!at.function.empty() || !at.file.empty()) out.push_back(at);
  return true;
}

}  // namespace kelto::stacktrace::symbols

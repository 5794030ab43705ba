// The symbol search path DbgHelp is given: the directories of _NT_SYMBOL_PATH and
// _NT_ALTERNATE_SYMBOL_PATH without their symbol servers ("srv*cache*https://..." and
// "symsrv*dll*..." elements), which DbgHelp would ask over the network. Plain text: built and
// tested on every system.
#pragma once

#include <cwctype>
#include <string>

namespace kelto::stacktrace::symbols {

inline bool names_symbol_server(const std::wstring& element) {
  // The keywords are ASCII: the head is compared as narrow text, any other character standing
  // for none of theirs.
  std::string head;
  for (const wchar_t c : element.substr(0, element.find(L'*'))) {
    head += c < 128 ? static_cast<char>(std::towlower(static_cast<wint_t>(c))) : '\x7f';
  }
  return element.find(L'*') != std::wstring::npos && (head == "srv" || head == "symsrv");
}

// `first` (the current directory, as DbgHelp's own default starts), then each path's elements in
// order but the servers; elements are separated by ';'.
inline std::wstring symbol_search_path(const std::wstring& first, const std::wstring& symbol_path,
                                       const std::wstring& alternate_path) {
  std::wstring out = first;
  for (const std::wstring* path : {&symbol_path, &alternate_path}) {
    std::size_t at = 0;
    while (at <= path->size()) {
      std::size_t end = path->find(L';', at);
      if (end == std::wstring::npos) end = path->size();
      const std::wstring element = path->substr(at, end - at);
      if (!element.empty() && !names_symbol_server(element)) {
        if (!out.empty()) out += L';';
        out += element;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace kelto::stacktrace::symbols

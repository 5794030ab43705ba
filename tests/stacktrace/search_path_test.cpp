// DbgHelp's search path keeps the directories of _NT_SYMBOL_PATH and _NT_ALTERNATE_SYMBOL_PATH and
// drops their symbol servers.
#include <gtest/gtest.h>

#include <string>

#include "stacktrace/symbols/dbghelp/search_path.hpp"

namespace {

TEST(SymbolSearchPath, ServersAreDroppedAndDirectoriesKept) {
  struct path_case {
    const wchar_t* symbol_path;
    const wchar_t* alternate;
    const wchar_t* expected;
  };
  const path_case cases[] = {
      {L"", L"", L"."},
      {L"C:\\syms", L"", L".;C:\\syms"},
      {L"srv*C:\\cache*https://msdl.microsoft.com/download/symbols", L"", L"."},
      {L"SRV*C:\\cache*https://example.com;C:\\syms;symsrv*symsrv.dll*C:\\c*https://x", L"D:\\alt",
       L".;C:\\syms;D:\\alt"},
      // A local cache is no server; empty elements are left out.
      {L";cache*C:\\cache;;C:\\syms;", L"", L".;cache*C:\\cache;C:\\syms"},
      // A directory whose name merely starts as a server element does.
      {L"C:\\srv", L"srvdir", L".;C:\\srv;srvdir"},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(kelto::stacktrace::symbols::symbol_search_path(L".", c.symbol_path, c.alternate),
              c.expected)
        << std::wstring(c.symbol_path).size();
  }
}

}  // namespace

// The shipped symbols library on Windows: modules whose paths are longer than MAX_PATH, and the
// symbol servers of _NT_SYMBOL_PATH left alone unless asked for.
#include <windows.h>
// dbghelp.h needs windows.h before it.
#include <dbghelp.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

namespace {

// Set before the first resolution in the process starts DbgHelp.
const bool symbol_path_set =
    SetEnvironmentVariableW(L"_NT_SYMBOL_PATH",
                            L"srv*C:\\kelto_cache*http://127.0.0.1:9/;C:\\kelto_local_symbols") !=
    FALSE;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A module loaded from a directory whose path is 300 characters and more is named, with its
// function, file and line, and its path in full.
TEST(SymbolsWindows, AModuleWithAPathPastMaxPathResolves) {
  wchar_t directory[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, directory, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::wstring dir(directory, length);
  dir.erase(dir.find_last_of(L"\\/"));
  const std::wstring long_root = L"\\\\?\\" + dir;
  std::wstring path = long_root;
  while (path.size() < 320) {
    path += L"\\kelto_long_directory_name_" + std::to_wstring(path.size());
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  const std::wstring library = path + L"\\" + widen(KELTO_TEST_FULL_NAME);
  ASSERT_TRUE(
      CopyFileW((dir + L"\\" + widen(KELTO_TEST_FULL_NAME)).c_str(), library.c_str(), FALSE));
  const HMODULE module = LoadLibraryW(library.c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  using entry_type = st::stacktrace (*)(std::size_t&, std::size_t&);
  const auto entry = reinterpret_cast<entry_type>(
      reinterpret_cast<void*>(GetProcAddress(module, "_Z20symbols_library_fullRyS_")));
  ASSERT_NE(entry, nullptr);
  std::size_t first = 0;
  std::size_t last = 0;
  const st::stacktrace trace = entry(first, last);
  ASSERT_FALSE(trace.empty());
  const st::resolved_frame f = st::resolve(trace[0]);
  EXPECT_GT(f.module.size(), 300u) << f.module;
  EXPECT_EQ(base_name(f.module), KELTO_TEST_FULL_NAME);
  EXPECT_NE(f.function.find("library_function"), std::string::npos) << st::to_string(f);
  EXPECT_EQ(base_name(f.source_file), "symbols_library.cpp") << st::to_string(f);
  EXPECT_GE(f.source_line, first);
  EXPECT_LE(f.source_line, last);
  FreeLibrary(module);
  DeleteFileW(library.c_str());
  while (path.size() > long_root.size()) {
    RemoveDirectoryW(path.c_str());
    path.erase(path.find_last_of(L'\\'));
  }
}

// DbgHelp is given the directories of _NT_SYMBOL_PATH without its symbol server (no opt-in here).
TEST(SymbolsWindows, TheSymbolServerOfTheSymbolPathIsLeftOut) {
  ASSERT_TRUE(symbol_path_set);
  ASSERT_EQ(std::getenv("KELTO_SYMBOL_SERVER"), nullptr);
  st::resolve(st::stacktrace()[0]);  // starts DbgHelp
  wchar_t path[4096] = {};
  ASSERT_TRUE(SymGetSearchPathW(GetCurrentProcess(), path, 4096));
  const std::wstring search(path);
  EXPECT_EQ(search.find(L"127.0.0.1"), std::wstring::npos);
  EXPECT_EQ(search.find(L"srv*"), std::wstring::npos);
  EXPECT_NE(search.find(L"C:\\kelto_local_symbols"), std::wstring::npos);
}

}  // namespace

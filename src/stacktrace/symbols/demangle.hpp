// The readable form of a C++ symbol name of the Itanium ABI (g++ and clang, mingw-w64 included);
// any other name comes back as it is. Only names that start with "_Z" are demangled: the demangler
// also reads type names, so a C function named "f" would come back as "float".
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelto::stacktrace::symbols {

// Out of line: callers pass the one-byte name arrays that Windows' records end with, which the
// compiler would otherwise see through and take for strings of one byte.
[[gnu::noinline]] inline std::string demangled(const char* name) {
  if (name == nullptr) return std::string();
  if (std::strncmp(name, "_Z", 2) != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (text == nullptr) return name;
  std::string result(text);
  std::free(text);
  return result;
}

}  // namespace kelto::stacktrace::symbols

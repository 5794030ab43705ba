// The symbol reader's face to the library: which module holds a code address, and what its symbol
// tables and debug information say of the code there. Backends: libdw/ on Linux, dbghelp/ on
// Windows; the test build links a scripted one in their place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelto::stacktrace::symbols {

// A module as the symbol service sees it: the address range its image covers and its file.
struct symbol_module {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;  // past the last address
  std::string path;
  // The module as a frame names it: the loader's name of it, which the basic listing prints (the
  // reader opens `path`, which on Linux is the mapping's: /usr/lib/... for the loader's /lib/...);
  // empty when the loader has none.
  std::string name{};
  // The file's device and inode where the service knows them (0 and 0 where it does not): a file
  // replaced on disk and loaded again at the same address is another module.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// One function at a code address: its name (demangled), and the source file and line of the
// address, or of the call that an inner function was inlined at. Empty or 0 where not known.
struct symbol_location {
  std::string function;
  std::string file;
  std::uint32_t line = 0;
};

// Finds the module holding `address`. False when the service knows no module there or fails.
// The first call in a process starts the service; modules loaded later are found.
bool find_symbol_module(const void* address, symbol_module& module);

// Describes the code at `address` inside `module` (found by find_symbol_module): one entry per
// function, innermost first, so that a function inlined at the address comes before the function
// it was inlined into and the last entry is the function whose frame is on the stack. Leaves
// `out` empty when nothing is known. The address is taken as given (callers step back from a
// return address themselves). False when `module` is no longer the module at the address (it was
// unloaded, or another took its place, since it was found): the answer is not one to keep.
bool describe_code(const symbol_module& module, const void* address,
                   std::vector<symbol_location>& out);

}  // namespace kelto::stacktrace::symbols

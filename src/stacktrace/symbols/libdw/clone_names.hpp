// GCC names the copies it makes of a function after the function with a suffix: a clone with
// parameters taken apart (f.isra.0), with constants put in (f.constprop.0), a part split off
// (f.part.0) or its unlikely code moved away (f.cold). The demangler marks each suffix of a C++
// name as " [clone .isra.0]"; the same mark is given to C names, whose suffixes no demangler
// reads, so that every clone reads as the function it was made from.
#pragma once

#include <string>
#include <string_view>

namespace kelto::stacktrace::symbols {

struct clone_name {
  std::string_view base;  // the function's own symbol name
  std::string marks;      // " [clone .isra.0]" per suffix; empty for no clone
};

// Splits the clone suffixes off a symbol name (without its '@' version). Only GCC's kinds are
// taken: other dots belong to the name (a C++ file name in _GLOBAL__sub_I_x.cpp).
clone_name split_clone(std::string_view symbol);

}  // namespace kelto::stacktrace::symbols

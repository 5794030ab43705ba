// Scriptable stand-in for the symbol service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "stacktrace/symbols/reader.hpp"

namespace kelto::fake {

struct symbols_script {
  // Modules the service knows; an address in none of them has no module.
  std::vector<stacktrace::symbols::symbol_module> modules;
  // What the debug information tells of an address (the address asked for, i.e. a return
  // address minus one); any other address is described by nothing.
  std::map<std::uintptr_t, std::vector<stacktrace::symbols::symbol_location>> code;
  int find_calls = 0;
  int describe_calls = 0;
  std::uintptr_t last_described = 0;
  // Runs at the start of every describe_code call (for example to unload a module just found).
  std::function<void()> on_describe;

  void reset() { *this = symbols_script(); }
};

symbols_script& symbols();

}  // namespace kelto::fake

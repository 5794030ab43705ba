// Scriptable stand-in for stack capture and module lookup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelto::fake {

struct stack_script {
  // The stack a capture sees, innermost first: frames[0] is the return address into the caller of
  // the capture service.
  std::vector<const void*> frames;
  int capture_calls = 0;
  std::uint32_t last_skip = 0;
  std::uint32_t last_count = 0;

  // Memory regions [begin, end) and their allocation bases; an address in none of them cannot be
  // queried (the query fails with query_error).
  struct region {
    std::uintptr_t begin;
    std::uintptr_t end;
    const void* base;
  };
  std::vector<region> regions;
  std::uint32_t query_error = 87;  // ERROR_INVALID_PARAMETER
  int query_calls = 0;

  // Module handles (bases) and their file paths; any other handle is no module.
  std::map<const void*, std::string> modules;
  int name_calls = 0;
  const void* last_name_module = nullptr;
  std::uint32_t last_name_size = 0;

  void reset() { *this = stack_script(); }
};

stack_script& stack();

}  // namespace kelto::fake

/*
 * Answers stack captures, region queries and module name lookups from one script instead of the
 * real process. An address from a capture can be taken through the regions to its allocation base,
 * and that base through the modules to a file path. Each service counts its calls.
 */
#include <cstring>

#include "fake_platform/fake_stack.hpp"
#include "platform/error.hpp"
#include "platform/stack.hpp"

namespace kelto::fake {
stack_script& stack() {
  static stack_script script;
  return script;
}
}  // namespace kelto::fake

namespace kelto::platform {

std::uint16_t capture_stack_back_trace(std::uint32_t skip, std::uint32_t count,
                                       const void** frames) noexcept {
  auto& s = fake::stack();
  ++s.capture_calls;
  s.last_skip = skip;
  s.last_count = count;
  std::uint32_t stored = 0;
  // With five frames, a skip of 2 and a count of 2 store frames[2] and frames[3]. A skip past the
  // end stores nothing and returns 0.
  for (std::size_t i = skip; i < s.frames.size() && stored < count; ++i)
    frames[stored++] = s.frames[i];
  return static_cast<std::uint16_t>(stored);
}

bool region_allocation_base(const void* address, const void** base) noexcept {
  auto& s = fake::stack();
  ++s.query_calls;
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& r : s.regions) {
    // The end is exclusive, and the first region that matches wins.
    if (value >= r.begin && value < r.end) {
      *base = r.base;
      return true;
    }
  }
  set_last_error(s.query_error);
  return false;
}

std::uint32_t system_module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept {
  auto& s = fake::stack();
  ++s.name_calls;
  s.last_name_module = module;
  s.last_name_size = size;
  auto found = s.modules.find(module);
  if (found == s.modules.end()) {
    set_last_error(error_mod_not_found);
    return 0;
  }
  const std::string& path = found->second;
  if (size == 0) return 0;
  // An equal size is too small as well, since the NUL needs room: a path of 10 characters needs a
  // size of 11.
  if (path.size() >= size) {
    // As wine does (measured: size 10 gives 10 characters and no NUL).
    std::memcpy(buffer, path.data(), size);
    set_last_error(error_insufficient_buffer);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<std::uint32_t>(path.size());
}

}  // namespace kelto::platform

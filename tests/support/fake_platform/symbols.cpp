/*
 * Replaces the symbol reader with a script: an address is first matched to a module by range, then
 * described by an exact lookup. The second step checks the module from the first against the
 * script again, so a module can vanish in between.
 */
#include "fake_platform/fake_symbols.hpp"
#include "stacktrace/symbols/reader.hpp"

namespace kelto::fake {
symbols_script& symbols() {
  static symbols_script script;
  return script;
}
}  // namespace kelto::fake

namespace kelto::stacktrace::symbols {

bool find_symbol_module(const void* address, symbol_module& module) {
  auto& s = fake::symbols();
  ++s.find_calls;
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& m : s.modules) {
    if (value >= m.begin && value < m.end) {
      module = m;
      // Only the caller's copy gets the path as its name.
      if (module.name.empty()) module.name = module.path;
      return true;
    }
  }
  return false;
}

bool describe_code(const symbol_module& module, const void* address,
                   std::vector<symbol_location>& out) {
  auto& s = fake::symbols();
  ++s.describe_calls;
  s.last_described = reinterpret_cast<std::uintptr_t>(address);
  out.clear();
  // Runs before the module check, so a hook that removes the module makes this call return false
  // with out empty.
  if (s.on_describe) s.on_describe();
  // The module must still be known, as it was found: else it went away during the lookup.
  bool current = false;
  for (const auto& m : s.modules) {
    current = current || (m.begin == module.begin && m.path == module.path &&
                          m.device == module.device && m.inode == module.inode);
  }
  if (!current) return false;
  // A known module with no entry for the address still returns true, with out empty.
  const auto it = s.code.find(s.last_described);
  if (it != s.code.end()) out = it->second;
  return true;
}

}  // namespace kelto::stacktrace::symbols

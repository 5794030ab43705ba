// Resolves a list of addresses of one module through the public API, for comparisons with the
// command-line symbolizers (agreement.py). The module is loaded (or found loaded, as the C library
// is) and each link-time address read from the standard input, one hexadecimal address a line, is
// resolved at its load address. One line out per address:
//   <address> <depth> then, innermost first, a tab and "function|file|line" per function
// and on the standard error the cost: the first resolution, all of them, and the growth of the
// address space.
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

namespace {

std::uint64_t vm_size_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <module> < addresses\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 1;
  std::vector<std::uintptr_t> addresses;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) addresses.push_back(std::stoull(line, nullptr, 16));
  }
  using clock = std::chrono::steady_clock;
  const std::uint64_t before = vm_size_kib();
  std::vector<st::resolved_frame> frames;
  frames.reserve(addresses.size());
  const clock::time_point start = clock::now();
  clock::time_point first = start;
  for (const std::uintptr_t address : addresses) {
    // Taken as a return address: the step back lands on the address itself.
    frames.push_back(
        st::resolve(st::frame(reinterpret_cast<const void*>(map->l_addr + address + 1))));
    if (frames.size() == 1) first = clock::now();
  }
  const clock::time_point end = clock::now();
  const std::uint64_t after = vm_size_kib();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const st::resolved_frame& f = frames[i];
    std::printf("%llx %zu\t%s|%s|%zu", static_cast<unsigned long long>(addresses[i]),
                f.inlined_into.size() + (f.function.empty() && f.source_file.empty() ? 0 : 1),
                f.function.c_str(), f.source_file.c_str(), f.source_line);
    for (const st::source_location& l : f.inlined_into) {
      std::printf("\t%s|%s|%zu", l.function.c_str(), l.file.c_str(), l.line);
    }
    std::printf("\n");
  }
  const auto ms = [](clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::fprintf(stderr, "first_ms %.3f all_ms %.3f vmsize_growth_kib %llu\n", ms(first - start),
               ms(end - start), static_cast<unsigned long long>(after - before));
  return 0;
}

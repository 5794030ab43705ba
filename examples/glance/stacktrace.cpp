#include <iostream>

#include "kelto/stacktrace/stacktrace.hpp"

int main() {
  std::cout << kelto::stacktrace::stacktrace();  // " 0# 0x00005562CD66922B in /path/app"
  for (const kelto::stacktrace::frame& f : kelto::stacktrace::stacktrace(1, 8))
    std::cout << f.address() << '\n';  // the callers of main, at most 8
}

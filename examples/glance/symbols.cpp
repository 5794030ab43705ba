/*
 * Resolves the current stack's frames to names and prints them all, then the first one's fields.
 */
#include <iostream>

#include "kelto/stacktrace/symbols.hpp"

int main() {
  const auto frames = kelto::stacktrace::resolve(kelto::stacktrace::stacktrace());
  std::cout << kelto::stacktrace::to_string(
      frames);  // " 0# 0x000055CC78F9F170 in /path/app: main at app.cpp:6"
  // With no frames, at() throws std::out_of_range.
  const kelto::stacktrace::resolved_frame& first = frames.at(0);
  std::cout << first.function << ' ' << first.source_file << ':' << first.source_line << ' '
            << first.module << '\n';
}

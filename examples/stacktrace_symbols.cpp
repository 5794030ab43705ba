// Stack traces with names: the function, source file and line of each captured frame.
#include <iostream>
#include <string>
#include <vector>

#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace {

[[gnu::noinline]] kelto::stacktrace::stacktrace load_settings() {
  // Frame 0 is this function; keep at most 8 frames.
  return kelto::stacktrace::stacktrace(0, 8);
}

}  // namespace

int main() {
  const kelto::stacktrace::stacktrace trace = load_settings();
  // All frames at once: frames of one module share the work.
  const std::vector<kelto::stacktrace::resolved_frame> frames = kelto::stacktrace::resolve(trace);
  const std::string text = kelto::stacktrace::to_string(frames);
  std::cout << text;

  // One frame's record. What the module's symbols and debug information do not tell stays empty
  // or 0, and its line is the basic text.
  for (const kelto::stacktrace::resolved_frame& f : frames) {
    if (f.function.empty()) continue;
    std::cout << "first named frame: " << f.function << " at " << f.source_file << ':'
              << f.source_line << " in " << f.module << '\n';
    for (const kelto::stacktrace::source_location& outer : f.inlined_into) {
      std::cout << "  inlined into " << outer.function << " at line " << outer.line << '\n';
    }
    break;
  }
  // This program is built with debug information: its own function is named.
  return text.find("load_settings") != std::string::npos ? 0 : 1;
}

// Stack traces: capture the calling thread's frames as a value and print them.
#include <cstdio>
#include <iostream>

#include "kelto/stacktrace/stacktrace.hpp"

namespace {

[[gnu::noinline]] kelto::stacktrace::stacktrace where_am_i() {
  // Frame 0 is this function; keep at most 8 frames.
  return kelto::stacktrace::stacktrace(0, 8);
}

}  // namespace

int main() {
  const kelto::stacktrace::stacktrace trace = where_am_i();
  std::cout << "captured " << trace.size() << " frames:\n" << trace;

  // Frames are values: compare them, ask for their address or print one alone. The system may
  // report a frame it cannot place as an empty one (no address).
  std::size_t placed = 0;
  for (const kelto::stacktrace::frame& f : trace) placed += f.empty() ? 0 : 1;
  if (!trace.empty()) std::cout << "innermost: " << trace[0] << ", " << placed << " placed\n";

  // Skip leaves out frames from the innermost end.
  const kelto::stacktrace::stacktrace here;
  const kelto::stacktrace::stacktrace callers(1);
  std::cout << "here: " << here.size() << " frames, skipping one: " << callers.size() << '\n';
  // Over kelto_stacktrace_noop every trace is empty, and the program still runs.
  return here.empty() || callers.size() + 1 == here.size() ? 0 : 1;
}

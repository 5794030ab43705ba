// A shared library for the symbols test: a frame in a module of its own. Built twice, once as it
// is and once stripped of every symbol and all debug information.
#include <cstddef>

#include "common/compiler.hpp"
#include "kelto/stacktrace/stacktrace.hpp"

#if defined(_WIN32)
#define SYMBOLS_LIBRARY_API __declspec(dllexport)
#else
#define SYMBOLS_LIBRARY_API __attribute__((visibility("default")))
#endif

namespace {

// The trace of its caller: frame 0 is the return address into the function that calls it.
KELTO_NOINLINE kelto::stacktrace::stacktrace capture() {
  kelto::stacktrace::stacktrace trace(1, 4);
  KELTO_COMPILER_BARRIER();
  return trace;
}

// Not exported: once stripped, nothing in the module names it.
const std::size_t library_function_first_line = __LINE__;
KELTO_NOINLINE kelto::stacktrace::stacktrace library_function() {
  kelto::stacktrace::stacktrace trace = capture();
  KELTO_COMPILER_BARRIER();
  return trace;
}
const std::size_t library_function_last_line = __LINE__;

}  // namespace

// Frame 0 of the trace lies in library_function, whose lines are stored in first and last.
SYMBOLS_LIBRARY_API kelto::stacktrace::stacktrace SYMBOLS_LIBRARY_ENTRY(std::size_t& first,
                                                                        std::size_t& last) {
  first = library_function_first_line;
  last = library_function_last_line;
  kelto::stacktrace::stacktrace trace = library_function();
  KELTO_COMPILER_BARRIER();
  return trace;
}

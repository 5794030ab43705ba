// Names and source locations of captured frames, read from the modules' symbol tables and debug
// information (libdw on Linux, DbgHelp on Windows). kelto_stacktrace_symbols offers this beside
// kelto_stacktrace_basic, which it uses for capture and for the address text.
//
//   std::cout <<
//   kelto::stacktrace::to_string(kelto::stacktrace::resolve(kelto::stacktrace::stacktrace()));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kelto/stacktrace/frame.hpp"
#include "kelto/stacktrace/stacktrace.hpp"

#if defined(KELTO_STACKTRACE_SYMBOLS_STATIC)
#define KELTO_STACKTRACE_SYMBOLS_API
#elif defined(KELTO_STACKTRACE_SYMBOLS_BUILDING)
#define KELTO_STACKTRACE_SYMBOLS_API KELTO_SYMBOL_EXPORT
#else
#define KELTO_STACKTRACE_SYMBOLS_API KELTO_SYMBOL_IMPORT
#endif

namespace kelto::stacktrace {

/// A function and a place in the source: empty strings and 0 where the debug information does
/// not tell.
struct source_location {
  /// The function's name, demangled.
  std::string function;
  /// The source file, as the compiler recorded it.
  std::string file;
  /// The line in `file`; 0 when unknown.
  std::size_t line = 0;
};

/// What the symbol tables and debug information tell of one frame. A frame's address is taken as
/// a return address: the call just before it is described.
struct resolved_frame {
  /// The frame resolved.
  frame address;
  /// The module that holds the address, by the name the loader has for it (the path it was
  /// loaded by, as the listing of the frame prints it); empty when unknown.
  std::string module;
  /// The innermost function at the address, demangled; empty when unknown.
  std::string function;
  /// The source file of the address; empty when unknown.
  std::string source_file;
  /// The line of the address in source_file; 0 when unknown.
  std::size_t source_line = 0;
  /// When `function` was inlined: the functions it was inlined into, innermost first, each with
  /// the place of the inlined call. The last one is the function whose frame is on the stack.
  std::vector<source_location> inlined_into;
};

/// Resolves one frame. Never fails: what cannot be told stays empty or 0.
KELTO_STACKTRACE_SYMBOLS_API resolved_frame resolve(const frame& f);

/// Resolves `size` frames at once, sharing the module lookups between frames of one module.
KELTO_STACKTRACE_SYMBOLS_API std::vector<resolved_frame> resolve(const frame* frames,
                                                                 std::size_t size);

/// Resolves every frame of a trace, in order.
inline std::vector<resolved_frame> resolve(const stacktrace& trace) {
  return resolve(trace.data(), trace.size());
}

/// The frame's text as kelto_stacktrace_basic writes it, then ": ", the function and
/// " at file:line" where known; for an inlined function, one more line per function it was
/// inlined into ("    inlined into function at file:line"). No line end after the last line.
KELTO_STACKTRACE_SYMBOLS_API std::string to_string(const resolved_frame& f);

/// One line per frame, numbered as kelto_stacktrace_basic numbers a trace, each followed by the
/// function and file:line where known, and by an "inlined into" line per enclosing function of
/// an inlined call. Every line ends with a line feed; empty for no frames.
KELTO_STACKTRACE_SYMBOLS_API std::string to_string(const std::vector<resolved_frame>& frames);

}  // namespace kelto::stacktrace

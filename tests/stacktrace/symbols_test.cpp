// The shipped symbols library over the system's symbol service: functions of this program and of
// a shared library, built with debug information, and of a stripped build of that library.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/compiler.hpp"
#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace st = kelto::stacktrace;

st::stacktrace symbols_library_full(std::size_t& first, std::size_t& last);
st::stacktrace symbols_library_stripped(std::size_t& first, std::size_t& last);

namespace {

// The trace of its caller: frame 0 is the return address into the function that calls it.
KELTO_NOINLINE st::stacktrace capture() {
  st::stacktrace trace(1, 8);
  KELTO_COMPILER_BARRIER();
  return trace;
}

// Each function captures a trace whose frame 0 lies in it; its lines lie between the markers.
const std::size_t static_first = __LINE__;
KELTO_NOINLINE st::stacktrace static_function() {
  st::stacktrace trace = capture();
  KELTO_COMPILER_BARRIER();
  return trace;
}
const std::size_t static_last = __LINE__;

const std::size_t inlined_first = __LINE__;
KELTO_ALWAYS_INLINE st::stacktrace inlined_function() {
  st::stacktrace trace = capture();
  KELTO_COMPILER_BARRIER();
  return trace;
}
const std::size_t inlined_last = __LINE__;

const std::size_t outer_first = __LINE__;
KELTO_NOINLINE st::stacktrace calls_inlined() {
  st::stacktrace trace = inlined_function();
  KELTO_COMPILER_BARRIER();
  return trace;
}
const std::size_t outer_last = __LINE__;

const std::size_t lambda_first = __LINE__;
const auto lambda = []() KELTO_NOINLINE {
  st::stacktrace trace = capture();
  KELTO_COMPILER_BARRIER();
  return trace;
};
const std::size_t lambda_last = __LINE__;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wine's DbgHelp gives no source lines for this clang-built, lld-linked test program, although it
// gives them for the clang-built test library and for everything g++ builds; there the program's
// functions are checked by name only.
#if defined(_WIN32) && defined(__clang__)
constexpr bool program_lines_known = false;
#else
constexpr bool program_lines_known = true;
#endif

// A place in this file strictly between two marker lines.
void expect_place_in_this_file(const std::string& file, std::size_t line, std::size_t first,
                               std::size_t last) {
  if (!program_lines_known) return;
  EXPECT_EQ(base_name(file), "symbols_test.cpp");
  EXPECT_GT(line, first);
  EXPECT_LT(line, last);
}

struct known_function {
  const char* label;
  st::stacktrace (*capture)();
  const char* name_part;  // a part of the demangled name every reader gives
  std::size_t first;
  std::size_t last;
};

TEST(Resolve, NamesFileAndLineOfFunctionsOfTheProgram) {
  const known_function cases[] = {
      {"static", static_function, "static_function", static_first, static_last},
      {"lambda", [] { return lambda(); }, "operator()", lambda_first, lambda_last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const st::stacktrace trace = c.capture();
    ASSERT_FALSE(trace.empty());
    const st::resolved_frame f = st::resolve(trace[0]);
    EXPECT_EQ(f.address, trace[0]);
    EXPECT_NE(f.function.find(c.name_part), std::string::npos) << f.function;
    expect_place_in_this_file(f.source_file, f.source_line, c.first, c.last);
    EXPECT_NE(base_name(f.module).find("stacktrace_symbols_test"), std::string::npos) << f.module;
    EXPECT_TRUE(f.inlined_into.empty());
  }
}

// A C function whose name the demangler alone would read as a type name ("c" is the code of char).
extern "C" KELTO_NOINLINE void c(st::stacktrace* out) {
  *out = capture();
  KELTO_COMPILER_BARRIER();
}

TEST(Resolve, ACFunctionKeepsItsName) {
  st::stacktrace trace;
  c(&trace);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(st::resolve(trace[0]).function, "c");
}

// The trace value captures inside its inline constructor; frame 0 is described from the function
// that made the trace, not from the library's own code.
const std::size_t maker_first = __LINE__;
KELTO_NOINLINE st::stacktrace makes_a_trace() {
  st::stacktrace trace(0, 4);
  KELTO_COMPILER_BARRIER();
  return trace;
}
const std::size_t maker_last = __LINE__;

TEST(Resolve, FrameZeroOfATraceValueIsTheFunctionThatMadeIt) {
  const st::stacktrace trace = makes_a_trace();
  ASSERT_FALSE(trace.empty());
  const st::resolved_frame f = st::resolve(trace[0]);
  if (!program_lines_known) {
    // The library's own code is told by its source file, which this reader does not give.
    EXPECT_NE(st::to_string(f).find("makes_a_trace"), std::string::npos) << st::to_string(f);
    return;
  }
  EXPECT_NE(f.function.find("makes_a_trace"), std::string::npos) << f.function;
  expect_place_in_this_file(f.source_file, f.source_line, maker_first, maker_last);
  EXPECT_TRUE(f.inlined_into.empty()) << st::to_string(f);
}

TEST(Resolve, AnInlinedFunctionIsNamedWithTheFunctionItWasInlinedInto) {
  const st::stacktrace trace = calls_inlined();
  ASSERT_FALSE(trace.empty());
  const st::resolved_frame f = st::resolve(trace[0]);
  EXPECT_NE(f.function.find("inlined_function"), std::string::npos) << f.function;
  expect_place_in_this_file(f.source_file, f.source_line, inlined_first, inlined_last);
  ASSERT_EQ(f.inlined_into.size(), 1u);
  const st::source_location& outer = f.inlined_into[0];
  EXPECT_NE(outer.function.find("calls_inlined"), std::string::npos) << outer.function;
  expect_place_in_this_file(outer.file, outer.line, outer_first, outer_last);

  const std::string text = st::to_string(f);
  EXPECT_EQ(text.rfind(st::to_string(trace[0]) + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n    inlined into "), std::string::npos) << text;
}

TEST(Resolve, AFunctionOfASharedLibraryAndItsStrippedBuild) {
  std::size_t first = 0;
  std::size_t last = 0;
  const st::stacktrace full = symbols_library_full(first, last);
  ASSERT_FALSE(full.empty());
  const st::resolved_frame named = st::resolve(full[0]);
  EXPECT_NE(named.function.find("library_function"), std::string::npos) << named.function;
  EXPECT_EQ(base_name(named.source_file), "symbols_library.cpp");
  EXPECT_GT(named.source_line, first);
  EXPECT_LT(named.source_line, last);
  EXPECT_EQ(base_name(named.module), KELTO_TEST_FULL_NAME);

  // Stripped: the module and the basic text, nothing else, and no error.
  const st::stacktrace stripped = symbols_library_stripped(first, last);
  ASSERT_FALSE(stripped.empty());
  const st::resolved_frame bare = st::resolve(stripped[0]);
  EXPECT_EQ(base_name(bare.module), KELTO_TEST_STRIPPED_NAME);
  EXPECT_EQ(bare.function, "");
  EXPECT_EQ(bare.source_file, "");
  EXPECT_EQ(bare.source_line, 0u);
  EXPECT_EQ(st::to_string(bare), st::to_string(stripped[0]));
}

TEST(Resolve, AWholeTraceResolvesAsItsFramesOneByOne) {
  std::size_t first = 0;
  std::size_t last = 0;
  const st::stacktrace trace = symbols_library_full(first, last);
  const std::vector<st::resolved_frame> all = st::resolve(trace);
  ASSERT_EQ(all.size(), trace.size());
  // The basic listing, line by line, is where each resolved line starts.
  const std::string basic = st::to_string(trace);
  const std::string text = st::to_string(all);
  std::size_t basic_at = 0;
  std::size_t text_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const st::resolved_frame one = st::resolve(trace[i]);
    EXPECT_EQ(all[i].module, one.module);
    EXPECT_EQ(all[i].function, one.function);
    EXPECT_EQ(all[i].source_file, one.source_file);
    EXPECT_EQ(all[i].source_line, one.source_line);
    EXPECT_EQ(all[i].inlined_into.size(), one.inlined_into.size());

    const std::size_t basic_end = basic.find('\n', basic_at);
    const std::string basic_line = basic.substr(basic_at, basic_end - basic_at);
    basic_at = basic_end + 1;
    const std::string index = basic_line.substr(0, basic_line.find('#') + 2);
    const std::string expected = index + st::to_string(all[i]) + "\n";
    EXPECT_EQ(text.compare(text_at, expected.size(), expected), 0) << text;
    EXPECT_EQ(expected.rfind(basic_line, 0), 0u);
    text_at += expected.size();
  }
  EXPECT_EQ(text_at, text.size());
  EXPECT_NE(text.find(": "), std::string::npos) << text;
}

TEST(Resolve, ThreadsResolveAtOnce) {
  std::size_t first = 0;
  std::size_t last = 0;
  const st::stacktrace library = symbols_library_full(first, last);
  const st::stacktrace program = calls_inlined();
  std::vector<std::string> texts[4];
  std::vector<std::thread> threads;
  for (auto& out : texts) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        out.push_back(st::to_string(st::resolve(round % 2 ? library : program)));
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string expected[2] = {st::to_string(st::resolve(program)),
                                   st::to_string(st::resolve(library))};
  EXPECT_NE(expected[0].find("calls_inlined"), std::string::npos) << expected[0];
  EXPECT_NE(expected[1].find("library_function"), std::string::npos) << expected[1];
  for (const auto& out : texts) {
    ASSERT_EQ(out.size(), 20u);
    for (std::size_t round = 0; round < out.size(); ++round)
      EXPECT_EQ(out[round], expected[round % 2]);
  }
}

}  // namespace

// A frame in a system library (the C library's qsort calling back): the resolved frame names its
// module by the same path as the basic listing of the frame, not by another path of the same file
// (the loader's /lib/... against the mapping's /usr/lib/...).
st::stacktrace sort_trace;
int compare_and_capture(const void* a, const void* b) {
  if (sort_trace.empty()) sort_trace = st::stacktrace(0, 16);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(Resolve, AFrameNamesItsModuleAsTheListingDoes) {
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof values[0], compare_and_capture);
  ASSERT_FALSE(sort_trace.empty());
  const std::vector<st::resolved_frame> frames = st::resolve(sort_trace);
  std::size_t named = 0;
  for (const st::resolved_frame& f : frames) {
    if (f.module.empty()) continue;
    ++named;
    const std::string listing = st::to_string(f.address);
    const std::string suffix = " in " + f.module;
    ASSERT_GE(listing.size(), suffix.size()) << listing;
    EXPECT_EQ(listing.substr(listing.size() - suffix.size()), suffix) << listing;
  }
  EXPECT_GE(named, 2u);
}

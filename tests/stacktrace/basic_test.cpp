// The shipped basic stack-trace library on the real stack and loader.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/compiler.hpp"
#include "kelto/stacktrace/frame.hpp"

#if !defined(_WIN32)
#include <execinfo.h>
#else
extern "C" const unsigned char __ImageBase[];
#endif

namespace {

namespace st = kelto::stacktrace;

// One call site for collect, so that two captures through it share their return addresses.
KELTO_NOINLINE std::size_t capture_here(const void** out, std::size_t capacity, std::size_t skip) {
  const std::size_t n = st::detail::this_thread_frames::collect(out, capacity, skip);
  KELTO_COMPILER_BARRIER();
  return n;
}

template <int Depth>
KELTO_NOINLINE std::size_t capture_at_depth(const void** out, std::size_t capacity,
                                            std::size_t skip) {
  const std::size_t n = Depth == 0
                            ? capture_here(out, capacity, skip)
                            : capture_at_depth<(Depth > 0 ? Depth - 1 : 0)>(out, capacity, skip);
  KELTO_COMPILER_BARRIER();
  return n;
}

// The module path a frame's text names, or "" when it names none.
std::string module_of(const void* address) {
  const std::string text = st::to_string(st::frame(address));
  const std::size_t in = text.find(" in ");
  EXPECT_EQ(in == std::string::npos ? text.size() : in, 18u) << text;
  return in == std::string::npos ? std::string() : text.substr(in + 4);
}

// Where the test program and the library live, as the system writes a full path.
std::string binary_path(const char* file_name) {
  const char* dir = std::getenv("KELTO_TEST_BIN");
  if (dir == nullptr) return std::string();
  std::string path = std::string(dir) + "/" + file_name;
#if defined(_WIN32)
  // The build runs on the Unix side of wine: its root is drive Z:.
  for (char& c : path) c = c == '/' ? '\\' : c;
  path = "Z:" + path;
#endif
  return path;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Collect, FrameZeroIsCollectItselfAndSkipCountsFromThere) {
  const void* with_own[8] = {};
  const void* skipping_one[8] = {};
  const std::size_t a = capture_at_depth<3>(with_own, 8, 0);
  const std::size_t b = capture_at_depth<3>(skipping_one, 8, 1);
  ASSERT_EQ(a, 8u);
  ASSERT_EQ(b, 8u);
  // Both captures return through the same call in capture_here.
  EXPECT_EQ(with_own[1], skipping_one[0]);
  EXPECT_EQ(with_own[2], skipping_one[1]);
  const std::string library = binary_path(KELTO_TEST_LIBRARY_NAME);
  const std::string program = binary_path(KELTO_TEST_EXE_NAME);
  ASSERT_FALSE(library.empty()) << "KELTO_TEST_BIN is not set";
  EXPECT_EQ(lower(module_of(with_own[0])), lower(library));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(lower(module_of(with_own[i])), lower(program)) << i;
}

TEST(Collect, CountsActAsTheirLow32Bits) {
  const void* out[64];
  const void* sentinel = &out;
  for (auto& slot : out) slot = sentinel;
  EXPECT_EQ(capture_here(out, 0, 0), 0u);
  EXPECT_EQ(out[0], sentinel);
  EXPECT_EQ(capture_here(out, std::size_t{1} << 32, 0), 0u);
  EXPECT_EQ(out[0], sentinel);
  EXPECT_EQ(capture_here(out, 100000, 100000), 0u);  // skipping past the whole stack
  EXPECT_EQ(capture_here(out, 64, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(out[0], sentinel);

  const void* reference[4];
  ASSERT_EQ(capture_here(reference, 4, 1), 4u);
  EXPECT_EQ(capture_here(out, (std::size_t{1} << 32) + 3, (std::size_t{1} << 32) + 1), 3u);
  EXPECT_EQ(out[0], reference[0]);
  EXPECT_EQ(out[3], sentinel);

  // The whole stack, then the same stack asked to skip all but its last frame.
  const std::size_t depth = capture_here(out, 64, 0);
  ASSERT_GT(depth, 3u);
  ASSERT_LT(depth, 64u);
  EXPECT_EQ(capture_here(out, 64, depth - 1), 1u);
  EXPECT_EQ(capture_here(out, 64, depth + 1), 0u);
}

// A known chain of calls, chain_outer -> chain_middle -> chain_inner -> collect. Each function
// records the address it returns to in its caller, as the compiler knows it.
struct chain_record {
  const void* frames[16] = {};
  std::size_t count = 0;
  const void* into_middle = nullptr;  // recorded by chain_inner
  const void* into_outer = nullptr;   // recorded by chain_middle
  const void* into_test = nullptr;    // recorded by chain_outer
};

KELTO_NOINLINE void chain_inner(chain_record& r) {
  r.count = st::detail::this_thread_frames::collect(r.frames, 16, 0);
  r.into_middle = KELTO_RETURN_ADDRESS();
  KELTO_COMPILER_BARRIER();
}

KELTO_NOINLINE void chain_middle(chain_record& r) {
  chain_inner(r);
  r.into_outer = KELTO_RETURN_ADDRESS();
  KELTO_COMPILER_BARRIER();
}

KELTO_NOINLINE void chain_outer(chain_record& r) {
  chain_middle(r);
  r.into_test = KELTO_RETURN_ADDRESS();
  KELTO_COMPILER_BARRIER();
}

#if defined(_WIN32)
// The address range of the function holding code_address, from the program's own exception
// directory (.pdata): every x64 function that calls another has an entry there. Read from the
// loaded image itself (the linker's __ImageBase is its first byte), without asking the system.

struct code_range {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

template <class T>
T read_at(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

code_range function_range(const void* code_address) {
  const unsigned char* image = __ImageBase;
  const unsigned char* pe = image + read_at<std::uint32_t>(image + 0x3C);
  const unsigned char* optional = pe + 24;
  EXPECT_EQ(read_at<std::uint16_t>(optional), 0x20B);  // PE32+
  const std::uint32_t directory = read_at<std::uint32_t>(optional + 112 + 3 * 8);
  const std::uint32_t size = read_at<std::uint32_t>(optional + 112 + 3 * 8 + 4);
  const auto rva = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(code_address) -
                                              reinterpret_cast<std::uintptr_t>(image));
  for (std::uint32_t offset = 0; offset + 12 <= size; offset += 12) {
    const std::uint32_t begin = read_at<std::uint32_t>(image + directory + offset);
    const std::uint32_t end = read_at<std::uint32_t>(image + directory + offset + 4);
    if (rva >= begin && rva < end) {
      return {reinterpret_cast<std::uintptr_t>(image) + begin,
              reinterpret_cast<std::uintptr_t>(image) + end};
    }
  }
  return {};
}
#endif

TEST(Collect, FramesOfAKnownChainLieInTheirFunctions) {
  chain_record r;
  chain_outer(r);
  ASSERT_GE(r.count, 5u);
  // Frame 0 returns into collect; then one frame per function of the chain, innermost first.
  struct expected_frame {
    const char* function;
    const void* start;
    const void* return_address;
  };
  const expected_frame chain[] = {
      {"chain_inner", reinterpret_cast<const void*>(&chain_inner), nullptr},
      {"chain_middle", reinterpret_cast<const void*>(&chain_middle), r.into_middle},
      {"chain_outer", reinterpret_cast<const void*>(&chain_outer), r.into_outer},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const expected_frame& e = chain[i];
    const auto frame = reinterpret_cast<std::uintptr_t>(r.frames[i + 1]);
    EXPECT_GT(frame, reinterpret_cast<std::uintptr_t>(e.start)) << e.function;
    if (e.return_address != nullptr) {
      EXPECT_EQ(r.frames[i + 1], e.return_address) << e.function;
    }
#if defined(_WIN32)
    const code_range range = function_range(e.start);
    ASSERT_NE(range.begin, 0u) << e.function << " has no entry in the exception directory";
    EXPECT_EQ(range.begin, reinterpret_cast<std::uintptr_t>(e.start)) << e.function;
    EXPECT_GE(frame, range.begin) << e.function;
    EXPECT_LT(frame, range.end) << e.function;
#endif
  }
  // The frame after the chain returns into this test.
  EXPECT_EQ(r.frames[4], r.into_test);
}

const void* sorting_frame[4];
int comparator(const void* a, const void* b) {
  if (sorting_frame[0] == nullptr) capture_here(sorting_frame, 4, 1);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

#if !defined(_WIN32)
// The caller frames collect finds are the ones the C library's unwinder finds, in every stack shape
// the test can build: plain calls, recursion, calls back from the C library, threads.
struct comparison {
  const void* ours[128];
  void* theirs[128];
  std::size_t ours_size = 0;
  int theirs_size = 0;
};

KELTO_NOINLINE void capture_both(comparison& c) {
  c.ours_size = st::detail::this_thread_frames::collect(c.ours, 128, 1);
  c.theirs_size = backtrace(c.theirs, 128);
  KELTO_COMPILER_BARRIER();
}

void expect_same_callers(const comparison& c, const char* shape) {
  // Frame 0 differs: the two calls return to different places in capture_both. A sanitizer's
  // stand-in for backtrace() may add its own frame in front of capture_both's.
  ASSERT_GE(c.ours_size, 2u) << shape;
  ASSERT_GE(c.theirs_size, 2) << shape;
  const std::size_t theirs_size = static_cast<std::size_t>(c.theirs_size);
  const std::size_t offset = c.theirs[1] == c.ours[1] ? 0 : 1;
  ASSERT_EQ(c.ours_size + offset, theirs_size) << shape;
  for (std::size_t i = 1; i < c.ours_size; ++i) {
    EXPECT_EQ(c.ours[i], c.theirs[i + offset]) << shape << " " << i;
  }
}

template <int Depth>
KELTO_NOINLINE void recurse_and_compare(comparison& c) {
  if constexpr (Depth == 0) {
    capture_both(c);
  } else {
    recurse_and_compare<Depth - 1>(c);
  }
  KELTO_COMPILER_BARRIER();
}

comparison* sorting_comparison = nullptr;
int compare_and_capture(const void* a, const void* b) {
  if (sorting_comparison != nullptr) {
    capture_both(*sorting_comparison);
    sorting_comparison = nullptr;
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(Collect, FindsTheSameCallersAsTheCLibrary) {
  for (int round = 0; round < 3; ++round) {  // the second round reads what the first one learned
    comparison c;
    capture_both(c);
    expect_same_callers(c, "plain");
    recurse_and_compare<50>(c);
    expect_same_callers(c, "recursion");
    sorting_comparison = &c;
    int values[] = {3, 1, 2};
    std::qsort(values, 3, sizeof values[0], compare_and_capture);
    expect_same_callers(c, "called back from qsort");
    std::thread([&c] { recurse_and_compare<5>(c); }).join();
    expect_same_callers(c, "thread");
  }
}
#endif

TEST(ModulePath, NamesTheProgramTheLibraryOrASystemLibrary) {
  const std::string program = binary_path(KELTO_TEST_EXE_NAME);
  const std::string library = binary_path(KELTO_TEST_LIBRARY_NAME);
  EXPECT_EQ(lower(module_of(reinterpret_cast<const void*>(&capture_here))), lower(program));
  EXPECT_EQ(lower(module_of(reinterpret_cast<const void*>(
                static_cast<std::size_t (*)(void*, const void* const*, std::size_t)>(
                    &st::detail::dump)))),
            lower(library));

  // A frame inside the C library's sort, calling back into this program.
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof values[0], comparator);
  // Frame 0 is in capture_here, 1 in the comparator, 2 in the sort that called it.
  ASSERT_NE(sorting_frame[2], nullptr);
  const std::string system_library = lower(module_of(sorting_frame[2]));
#if defined(_WIN32)
  EXPECT_EQ(system_library.substr(system_library.size() - 11), "\\msvcrt.dll") << system_library;
  EXPECT_EQ(system_library.substr(1, 2), ":\\") << system_library;
#else
  // The C library's sort, or the sanitizer's stand-in for it.
  EXPECT_NE(system_library.find("/lib"), std::string::npos) << system_library;
  EXPECT_NE(system_library.find(".so"), std::string::npos) << system_library;
  EXPECT_EQ(system_library[0], '/') << system_library;
#endif
}

TEST(ModulePath, HeapAndStackAddressesNameNoModule) {
  auto heap = std::make_unique<int>(1);
  auto big = std::make_unique<char[]>(1 << 20);
  int local = 0;
  EXPECT_EQ(module_of(heap.get()), "");
  EXPECT_EQ(module_of(big.get() + 4096), "");
  EXPECT_EQ(module_of(&local), "");
  EXPECT_EQ(module_of(nullptr), "");
}

TEST(Listing, LinesMatchTheFramesText) {
  const void* out[8];
  const std::size_t n = capture_at_depth<2>(out, 8, 0);
  ASSERT_GE(n, 4u);
  const auto* frames = reinterpret_cast<const st::frame*>(out);
  const std::string listing = st::detail::to_string(frames, n);
  std::string expected;
  for (std::size_t i = 0; i < n; ++i) {
    expected += " " + std::to_string(i) + "# " + st::to_string(frames[i]) + "\n";
  }
  EXPECT_EQ(listing, expected);
  EXPECT_NE(listing.find(" in "), std::string::npos);
}

TEST(Threads, CaptureAndListingRunOnManyThreadsAtOnce) {
  std::vector<std::string> first_lines(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < first_lines.size(); ++t) {
    threads.emplace_back([&first_lines, t] {
      for (int i = 0; i < 200; ++i) {
        const void* out[16];
        const std::size_t n = capture_here(out, 16, 1);
        const std::string listing =
            st::detail::to_string(reinterpret_cast<const st::frame*>(out), n);
        if (i == 0) first_lines[t] = listing.substr(0, listing.find('\n'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every thread's innermost frame is the same return address in capture_here.
  for (const std::string& line : first_lines) EXPECT_EQ(line, first_lines[0]);
  EXPECT_NE(first_lines[0].find(" in "), std::string::npos) << first_lines[0];
}

TEST(Dump, WritesNothingAndCreatesNoFile) {
  const std::string name = binary_path("kelto-dump-must-not-exist.txt");
  std::remove(name.c_str());
  const void* frames[2] = {&name, nullptr};
  EXPECT_EQ(st::detail::dump(name.c_str(), frames, 2), 0u);
  EXPECT_EQ(std::fopen(name.c_str(), "r"), nullptr);
  EXPECT_EQ(st::detail::dump(static_cast<void*>(stdout), frames, 2), 0u);
}

}  // namespace

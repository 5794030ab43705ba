// The shipped basic stack-trace library on the real stack and loader.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelto/stacktrace/frame.hpp"

#if !defined(_WIN32)
#include <execinfo.h>
#endif

namespace {

namespace st = kelto::stacktrace;

// One call site for collect, so that two captures through it share their return addresses.
__attribute__((noinline)) std::size_t capture_here(const void** out, std::size_t capacity,
                                                   std::size_t skip) {
  const std::size_t n = st::detail::this_thread_frames::collect(out, capacity, skip);
  asm volatile("" ::: "memory");
  return n;
}

template <int Depth>
__attribute__((noinline)) std::size_t capture_at_depth(const void** out, std::size_t capacity,
                                                       std::size_t skip) {
  const std::size_t n = Depth == 0
                            ? capture_here(out, capacity, skip)
                            : capture_at_depth<(Depth > 0 ? Depth - 1 : 0)>(out, capacity, skip);
  asm volatile("" ::: "memory");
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

__attribute__((noinline)) void capture_both(comparison& c) {
  c.ours_size = st::detail::this_thread_frames::collect(c.ours, 128, 1);
  c.theirs_size = backtrace(c.theirs, 128);
  asm volatile("" ::: "memory");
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
__attribute__((noinline)) void recurse_and_compare(comparison& c) {
  if constexpr (Depth == 0) {
    capture_both(c);
  } else {
    recurse_and_compare<Depth - 1>(c);
  }
  asm volatile("" ::: "memory");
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

// The stack trace value type over whichever stack-trace library the program links: the basic one
// (KELTO_TEST_NOOP undefined) or the no-op twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "kelto/stacktrace/stacktrace.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation of the program, so a test can see whether a capture allocated.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace st = kelto::stacktrace;
using trace = st::stacktrace;

// Captures a trace and, from the same function, the bare addresses (frame 0 of those lies in
// collect, frame 1 in this function).
struct both {
  trace value;
  const void* raw[256];
  std::size_t raw_size;
};

__attribute__((noinline)) void capture_both(both& out, std::size_t skip, std::size_t max_depth) {
  out.raw_size = st::detail::this_thread_frames::collect(out.raw, 256, 0);
  out.value = trace(skip, max_depth);
  asm volatile("" ::: "memory");
}

template <int Depth>
__attribute__((noinline)) void at_depth(both& out, std::size_t skip, std::size_t max_depth) {
  if (Depth == 0) {
    capture_both(out, skip, max_depth);
  } else {
    at_depth<(Depth > 0 ? Depth - 1 : 0)>(out, skip, max_depth);
  }
  asm volatile("" ::: "memory");
}

#if !defined(KELTO_TEST_NOOP)

// Frame i + skip of a full trace is frame i of the trace skipping `skip`, and past the capturing
// function every frame is the one collect reports, one place further out.
TEST(Stacktrace, SkipAndDepthSelectTheFramesCollectReports) {
  struct row {
    std::size_t skip, max_depth;
  };
  const row rows[] = {{0, trace::default_max_depth},
                      {1, trace::default_max_depth},
                      {3, 200},
                      {0, 1},
                      {0, 5},
                      {2, 31},
                      {0, 32},
                      {0, 33},
                      {4, 100}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "skip " << r.skip << ", depth " << r.max_depth);
    both b;
    at_depth<40>(b, r.skip, r.max_depth);
    ASSERT_GT(b.raw_size, 42u);
    const std::size_t whole = b.raw_size - 1;  // without collect's own frame
    const std::size_t expected = std::min(whole - r.skip, r.max_depth);
    ASSERT_EQ(b.value.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
      if (i + r.skip == 0) continue;  // the two captures come from different call sites
      EXPECT_EQ(b.value[i].address(), b.raw[i + r.skip + 1]) << "frame " << i;
    }
    EXPECT_FALSE(b.value.empty());
  }
}

TEST(Stacktrace, DeeperStacksGiveLongerTraces) {
  both shallow, deep;
  at_depth<2>(shallow, 0, trace::default_max_depth);
  at_depth<50>(deep, 0, trace::default_max_depth);
  EXPECT_EQ(deep.value.size(), shallow.value.size() + 48);
  EXPECT_GT(deep.value.size(), trace::inline_capacity);
}

TEST(Stacktrace, IterationIndexingAndTextAgree) {
  both b;
  at_depth<3>(b, 0, trace::default_max_depth);
  const trace& t = b.value;
  std::size_t i = 0;
  for (const st::frame& f : t) {
    EXPECT_EQ(&f, &t[i]);
    std::ostringstream one;
    one << f;
    EXPECT_EQ(one.str(), st::to_string(f));
    ++i;
  }
  EXPECT_EQ(i, t.size());
  EXPECT_EQ(t.end() - t.begin(), static_cast<std::ptrdiff_t>(t.size()));
  const std::string text = st::to_string(t);
  EXPECT_EQ(text, st::detail::to_string(t.data(), t.size()));
  EXPECT_NE(text.find(" 0# "), std::string::npos) << text;
  std::ostringstream all;
  all << t;
  EXPECT_EQ(all.str(), text);
}

TEST(Stacktrace, CopiesAndMovesKeepTheFrames) {
  for (int deep = 0; deep < 2; ++deep) {
    both b;
    if (deep != 0) {
      at_depth<50>(b, 0, trace::default_max_depth);
    } else {
      at_depth<1>(b, 0, trace::default_max_depth);
    }
    const trace original = b.value;
    ASSERT_EQ(original.size(), b.value.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), b.value.begin()));
    trace moved(std::move(b.value));
    EXPECT_TRUE(b.value.empty());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), moved.begin(), moved.end()));
    trace assigned(0, 1);
    assigned = moved;
    EXPECT_TRUE(std::equal(original.begin(), original.end(), assigned.begin(), assigned.end()));
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), assigned.begin(), assigned.end()));
  }
}

TEST(Stacktrace, ASmallTraceDoesNotAllocate) {
  both warm;  // the first capture may set up the unwinder
  at_depth<0>(warm, 0, trace::default_max_depth);
  ASSERT_LT(warm.value.size(), trace::inline_capacity);
  for (std::size_t depth :
       {std::size_t{1}, std::size_t{8}, trace::inline_capacity, trace::default_max_depth}) {
    const long before = allocations.load();
    const trace t(0, depth);
    EXPECT_EQ(allocations.load(), before) << "max depth " << depth;
    EXPECT_FALSE(t.empty());
  }
}

#else

TEST(Stacktrace, EveryTraceIsEmptyOverTheNoopLibrary) {
  for (std::size_t skip : {0, 1, 5}) {
    both b;
    at_depth<40>(b, skip, trace::default_max_depth);
    EXPECT_EQ(b.value.size(), 0u);
    EXPECT_TRUE(b.value.empty());
    EXPECT_EQ(b.value.begin(), b.value.end());
    EXPECT_EQ(st::to_string(b.value), "");
    std::ostringstream out;
    out << b.value << st::frame(&b);
    EXPECT_EQ(out.str(), "");
  }
  const long before = allocations.load();
  const trace t;
  EXPECT_EQ(allocations.load(), before);
}

#endif

}  // namespace

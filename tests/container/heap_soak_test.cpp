// A private heap over the fake platform shared by two and four threads doing mixed malloc, free
// and memalign: every block keeps its contents, the bytes in use come back to where they started
// and the heap's structural check passes afterwards.
#include <cstdio>

#include "heap_fixture.hpp"
#include "soak_worker.hpp"

namespace kelto::container::test {
namespace {

class HeapSoak : public HeapTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeapSoak, MixedOperationsFromSeveralThreads) {
  const int threads = GetParam();
  void* keep = heap.malloc(100);  // the heap is initialised and not empty when the threads start
  const std::uint64_t start = heap.in_use();
  const kelto::test::soak_result r = kelto::test::run_heap_soak(
      threads, 200000 * kelto::test::soak_scale(),
      std::chrono::seconds(60 * kelto::test::soak_scale()), 16,
      [&](std::size_t n, std::size_t alignment) {
        return alignment == 0 ? heap.malloc(n) : heap.memalign(n, alignment);
      },
      [&](void* p) { heap.free(p); });
  EXPECT_EQ(r.bad_blocks, 0u);
  EXPECT_EQ(heap.in_use(), start);
  expect_consistent();
  std::printf(
      "private heap soak: %d threads, %llu operations in %.2f s, in use %llu bytes at start "
      "and %llu at end\n",
      threads, static_cast<unsigned long long>(r.operations), r.seconds,
      static_cast<unsigned long long>(start), static_cast<unsigned long long>(heap.in_use()));
  heap.free(keep);
  EXPECT_EQ(heap.in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, HeapSoak, ::testing::Values(2, 4));

}  // namespace
}  // namespace kelto::container::test

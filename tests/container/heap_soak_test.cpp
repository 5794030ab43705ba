// A private heap over the fake platform shared by two and four threads doing mixed malloc, free,
// memalign, in-place growth and shrinking, and bulk allocation and release: every block keeps its
// contents, the bytes in use come back to where they started and the heap's structural check passes
// afterwards.
#include <cstdio>

#include "heap_fixture.hpp"
#include "soak_worker.hpp"

namespace kelto::container::test {
namespace {

class HeapSoak : public HeapTest, public ::testing::WithParamInterface<int> {
 protected:
  // In-place commands and bulk calls of the private heap.
  kelto::test::soak_extras extras() {
    kelto::test::soak_extras e;
    const auto command = [this](unsigned bits, std::size_t object_size, std::size_t limit,
                                std::size_t preferred, std::size_t* received, void* reuse) {
      return heap.allocation_command(bits, object_size, limit, preferred, received, reuse);
    };
    e.resize = [this, command](void* p, std::size_t n, std::size_t want) {
      return kelto::test::resize_by_command(
          command, [this](void* q) { heap.free(q); }, p, n, want);
    };
    e.bulk_allocate = [this](std::size_t count, std::size_t n, void** out) {
      return kelto::test::bulk_allocate_by_chain(
          [this](auto... a) { return heap.multialloc_nodes(a...); },
          [this](auto... a) { return heap.multialloc_arrays(a...); }, count, n, out);
    };
    e.bulk_release = [this](void** blocks, std::size_t count) {
      kelto::test::bulk_release_by_chain([this](auto* chain) { heap.multidealloc(chain); }, blocks,
                                         count);
    };
    return e;
  }
};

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
      [&](void* p) { heap.free(p); }, extras());
  EXPECT_EQ(r.bad_blocks, 0u);
  EXPECT_GT(r.resized, 0u);
  EXPECT_GT(r.bulk_blocks, 0u);
  EXPECT_EQ(heap.in_use(), start);
  expect_consistent();
  std::printf(
      "private heap soak: %d threads, %llu operations (%llu resizes, %llu bulk blocks) in %.2f s, "
      "in use %llu bytes at start and %llu at end\n",
      threads, static_cast<unsigned long long>(r.operations),
      static_cast<unsigned long long>(r.resized), static_cast<unsigned long long>(r.bulk_blocks),
      r.seconds, static_cast<unsigned long long>(start),
      static_cast<unsigned long long>(heap.in_use()));
  heap.free(keep);
  EXPECT_EQ(heap.in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Threads, HeapSoak, ::testing::Values(2, 4));

}  // namespace
}  // namespace kelto::container::test

// A private heap over the fake platform shared by two and four threads doing mixed malloc, free,
// memalign, in-place growth and shrinking, and bulk allocation and release: every block keeps its
// contents, the bytes in use come back to where they started and the heap's structural check passes
// afterwards.
#include <atomic>
#include <cstdio>
#include <thread>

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

// Parameters changed on one thread while two others allocate around the direct-mapping and trim
// thresholds: the ThreadSanitizer build sees every read of a parameter race-free, and the heap
// stays whole whichever value each call saw.
TEST_F(HeapTest, ParametersChangeWhileOtherThreadsAllocate) {
  heap.free(heap.malloc(100));
  std::atomic<bool> done{false};
  std::thread tuner([&] {
    for (int i = 0; !done.load(); ++i) {
      heap.mallopt(PARAM_DIRECT_MAP_THRESHOLD, (i & 1) ? 0x30000 : 0x50000);
      heap.mallopt(PARAM_TRIM_THRESHOLD, (i & 2) ? 0x10000 : 0x200000);
      heap.mallopt(PARAM_GRANULARITY, (i & 4) ? 0x10000 : 0x20000);
      std::this_thread::yield();
    }
  });
  const auto work = [&](std::size_t seed) {
    void* held[4] = {};
    for (std::size_t i = 0; i < 2000; ++i) {
      const std::size_t slot = (i + seed) % 4;
      heap.free(held[slot]);
      held[slot] = heap.malloc(0x28000 + ((i * 7919 + seed) % 0x30000));
      if (held[slot]) static_cast<char*>(held[slot])[0] = 1;
    }
    for (void* p : held) heap.free(p);
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  done = true;
  tuner.join();
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

}  // namespace
}  // namespace kelto::container::test

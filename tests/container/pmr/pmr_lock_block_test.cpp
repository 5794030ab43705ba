// The synchronized pool's lock block, watched through the heap it comes from. The library's
// objects run here over the fake platform, so the heap can be starved on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "container/process_heap.hpp"
#include "fake_platform/fake_memory.hpp"
#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"
#include "recording_resource.hpp"

namespace pmr = kelto::container::pmr;
using kelto::test::recording_resource;

namespace {

// Heap bytes in use: a lock block is one 32-byte chunk.
std::uint64_t heap_in_use() { return kelto::container::detail::process_heap.in_use(); }

TEST(PmrLockBlock, CreatedOnFirstAllocationOnlyAndDestroyedBeforeMemoryGoesBack) {
  recording_resource up;
  const std::uint64_t base = heap_in_use();
  {
    pmr::synchronized_pool_resource unused(&up);
    unused.release();
  }
  EXPECT_EQ(heap_in_use(), base);  // no allocation, no lock block
  EXPECT_TRUE(up.events().empty());

  std::vector<std::uint64_t> in_use_at_release;
  up.on_deallocate = [&](const recording_resource::event&) {
    in_use_at_release.push_back(heap_in_use());
  };
  {
    pmr::synchronized_pool_resource pool(&up);
    void* a = pool.allocate(8, 8);
    EXPECT_EQ(heap_in_use(), base + 32);
    void* b = pool.allocate(5000, 8);
    void* c = pool.allocate(8, 8);
    EXPECT_EQ(heap_in_use(), base + 32);  // one block for the resource's whole life
    pool.deallocate(b, 5000, 8);          // a large block goes back at once, lock alive
    pool.deallocate(a, 8, 8);
    pool.deallocate(c, 8, 8);
    pool.release();
    EXPECT_EQ(heap_in_use(), base + 32);  // release keeps the lock
    (void)pool.allocate(8, 8);
    in_use_at_release.clear();
  }
  // Destruction: the lock block is gone before upstream sees the first release.
  ASSERT_EQ(in_use_at_release.size(), 2u);  // the chunk, then the pool array
  for (std::uint64_t v : in_use_at_release) EXPECT_EQ(v, base);
  EXPECT_EQ(heap_in_use(), base);
}

TEST(PmrLockBlock, SimultaneousFirstRequestsLeaveExactlyOneBlock) {
  const std::uint64_t base = heap_in_use();
  for (int attempt = 0; attempt < 100; ++attempt) {
    pmr::synchronized_pool_resource pool(pmr::new_delete_resource());
    std::atomic<int> ready{0};
    auto first_request = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
      pool.deallocate(pool.allocate(24, 8), 24, 8);
    };
    std::thread a(first_request), b(first_request);
    a.join();
    b.join();
    ASSERT_EQ(heap_in_use(), base + 32) << attempt;  // the losing block was destroyed
  }
  EXPECT_EQ(heap_in_use(), base);
}

TEST(PmrLockBlock, NoLockBlockMeansBadAllocAndALaterRetry) {
  recording_resource up;
  pmr::synchronized_pool_resource pool(&up);

  // Starve the heap: no more system memory, and every chunk it still has handed out.
  std::vector<void*> held{kelto::container::vemalloc_malloc(24)};  // the heap has a segment
  ASSERT_NE(held[0], nullptr);
  kelto::fake::memory().failing_allocations = UINT_MAX;
  while (void* p = kelto::container::vemalloc_malloc(24)) held.push_back(p);

  EXPECT_THROW((void)pool.allocate(8, 8), std::bad_alloc);
  EXPECT_THROW((void)pool.allocate(8, 8), std::bad_alloc);
  EXPECT_TRUE(up.events().empty());  // the pool was not touched
  EXPECT_EQ(pool.pool_cached_blocks(0), 0u);

  kelto::container::vemalloc_free(held.back());
  held.pop_back();
  void* p = pool.allocate(8, 8);  // tries again and gets the freed chunk
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(up.requests(), (std::vector<std::size_t>{216, 32}));
  pool.deallocate(p, 8, 8);

  for (void* h : held) kelto::container::vemalloc_free(h);
  kelto::fake::memory().failing_allocations = 0;
}

}  // namespace

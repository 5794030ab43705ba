// The shipped library: the exported entry points over the real system memory services.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "kelto/container/vemalloc.hpp"

namespace kc = kelto::container;

TEST(Vemalloc, BlocksAreAlignedSizedAndWritable) {
  // 24 fills the smallest block exactly, as the zero-byte request below shows, and 25 is the first
  // size that needs a larger one.
  for (std::size_t n : {0u, 1u, 24u, 25u, 100u, 232u, 233u, 1000u, 70000u, 300000u, 2000000u}) {
    void* p = kc::vemalloc_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << n;
    EXPECT_GE(kc::vemalloc_size(p), n) << n;
    // Fills the whole reported size, not just n, since the caller may use the slack too.
    std::memset(p, 0xA5, kc::vemalloc_size(p));
    kc::vemalloc_free(p);
  }
  EXPECT_EQ(kc::vemalloc_size(kc::vemalloc_malloc(0)), 24u);
}

TEST(Vemalloc, RequestsAtTheLimitFail) {
  EXPECT_EQ(kc::vemalloc_malloc(kc::vemalloc_request_limit), nullptr);
  // Adding even 8 bytes of overhead to this size would wrap round to 7, so it has to be refused
  // before any padding.
  EXPECT_EQ(kc::vemalloc_malloc(~std::size_t{0}), nullptr);
  EXPECT_EQ(kc::vemalloc_memalign(kc::vemalloc_request_limit, 64), nullptr);
  kc::vemalloc_free(nullptr);
}

TEST(Vemalloc, AlignedBlocks) {
  for (std::size_t a : {1u, 16u, 32u, 48u, 64u, 4096u, 65536u}) {
    void* p = kc::vemalloc_memalign(100, a);
    ASSERT_NE(p, nullptr);
    // Blocks are 16-aligned at least, so requests for 1 and 16 both expect 16; larger ones double
    // from 16 until they cover the request.
    std::size_t expect = 16;
    if (a > 16)
      while (expect < a) expect <<= 1;  // 48 rounds up to 64
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % expect, 0u) << a;
    kc::vemalloc_free(p);
  }
}

TEST(Vemalloc, LockBlocks) {
  void* sync = kc::vemalloc_sync_create();
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(kc::vemalloc_chunksize(sync), 32u);
  // The lock word is the first 32 bits of the block: 0 when free, 1 while held.
  EXPECT_EQ(*static_cast<std::uint32_t*>(sync), 0u);
  EXPECT_TRUE(kc::vemalloc_sync_lock(sync));
  EXPECT_EQ(*static_cast<std::uint32_t*>(sync), 1u);
  kc::vemalloc_sync_unlock(sync);
  EXPECT_EQ(*static_cast<std::uint32_t*>(sync), 0u);
  kc::vemalloc_sync_destroy(sync);
  kc::vemalloc_sync_destroy(nullptr);
}

TEST(Vemalloc, GlobalLockExcludesASecondThread) {
  ASSERT_TRUE(kc::vemalloc_global_sync_lock());
  std::atomic<bool> entered{false};
  std::thread other([&] {
    kc::vemalloc_global_sync_lock();
    entered = true;
    kc::vemalloc_global_sync_unlock();
  });
  // Gives the other thread time to reach the lock. A slow start can hide a broken lock but cannot
  // fail a working one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered.load());
  // Must come before the join: the other thread cannot end while the lock is held here.
  kc::vemalloc_global_sync_unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(Vemalloc, FootprintFollowsDirectMappings) {
  void* first = kc::vemalloc_malloc(100);  // the heap has a segment from here on
  ASSERT_NE(first, nullptr);
  const std::size_t before = kc::vemalloc_footprint();
  void* big = kc::vemalloc_malloc(std::size_t{1} << 20);
  ASSERT_NE(big, nullptr);
  // 1 MiB is already a multiple of 0x10000, so the bookkeeping takes one whole unit more: 0x110000
  // bytes.
  const std::size_t mapping = (std::size_t{1} << 20) + 0x10000;
  EXPECT_EQ(kc::vemalloc_footprint() - before, mapping);
  EXPECT_EQ(kc::vemalloc_chunksize(big), mapping - 32);
  // A direct block loses 16 bytes of its chunk, where an ordinary one loses 8 (24 usable of 32).
  EXPECT_EQ(kc::vemalloc_size(big), mapping - 48);
  kc::vemalloc_free(big);
  EXPECT_EQ(kc::vemalloc_footprint(), before);
  kc::vemalloc_free(first);
}

TEST(Vemalloc, CommandsGrowInPlaceOrAllocate) {
  std::size_t received = 0;
  void* a = kc::vemalloc_alloc(100, 200, &received);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(received, kc::vemalloc_size(a));
  EXPECT_GE(received, 200u);
  std::memset(a, 0x3C, received);
  // Whatever the neighbours, the result holds at least `limit` and keeps the contents.
  const auto r = kc::vemalloc_allocation_command(kc::CMD_GROW_FORWARD | kc::CMD_NEW_BLOCK, 1, 1000,
                                                 4000, &received, a);
  ASSERT_NE(r.block, nullptr);
  EXPECT_GE(received, 1000u);
  EXPECT_EQ(received, kc::vemalloc_size(r.block));
  if (r.in_place) {
    EXPECT_EQ(r.block, a);
    EXPECT_EQ(static_cast<unsigned char*>(a)[199], 0x3C);
  } else {
    // A new block leaves the old one allocated, and freeing it stays the caller's job.
    kc::vemalloc_free(a);
  }
  const auto probe =
      kc::vemalloc_allocation_command(kc::CMD_SHRINK_PROBE, 1, 200, 100, &received, r.block);
  EXPECT_EQ(probe.block, r.block);
  // 100 bytes and 8 of overhead round up to a 112-byte chunk, which leaves 104 usable.
  EXPECT_EQ(received, 104u);
  const std::size_t in_use = kc::vemalloc_in_use_memory();
  const std::size_t chunk = kc::vemalloc_chunksize(r.block);
  EXPECT_EQ(kc::vemalloc_shrink(r.block, 100, 200, &received, 1), 1);
  EXPECT_EQ(kc::vemalloc_chunksize(r.block), 112u);
  EXPECT_EQ(kc::vemalloc_in_use_memory(), in_use - (chunk - 112));
  EXPECT_EQ(kc::vemalloc_grow(r.block, 200, 50, &received), 0);
  EXPECT_EQ(kc::vemalloc_chunksize(r.block), 112u);
  kc::vemalloc_free(r.block);
  // in_use was read before the shrink, so the cut tail and the remaining 112 bytes together make
  // up the full old chunk.
  EXPECT_EQ(kc::vemalloc_in_use_memory(), in_use - chunk);
}

TEST(Vemalloc, BulkChains) {
  const std::size_t in_use = kc::vemalloc_in_use_memory();
  kelto_cont_memchain_impl chain{0, nullptr, nullptr};
  // An empty chain's last points at its own root, and both bulk calls below append to the same
  // chain.
  chain.last = &chain.root;
  ASSERT_EQ(kc::vemalloc_multialloc_nodes(1000, 24, 0, &chain), 1);
  const std::size_t lengths[] = {10, 20, 1000};
  ASSERT_EQ(kc::vemalloc_multialloc_arrays(3, lengths, 8, 0, &chain), 1);
  EXPECT_EQ(chain.count, 1003u);
  std::size_t sum = 0;
  void* q = chain.root;
  for (std::size_t i = 0; i < chain.count; ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % 16, 0u);
    // Memory in use is counted in whole chunks, so chunk sizes are summed, not the requested
    // lengths. The first word of each block links to the next.
    sum += kc::vemalloc_chunksize(q);
    q = *static_cast<void**>(q);
  }
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(kc::vemalloc_in_use_memory(), in_use + sum);
  // A refused bulk request returns 0 and must leave the blocks already chained as they were.
  EXPECT_EQ(kc::vemalloc_multialloc_nodes(3, 8, 5, &chain), 0);
  EXPECT_EQ(chain.count, 1003u);
  kc::vemalloc_multidealloc(&chain);
  EXPECT_EQ(kc::vemalloc_in_use_memory(), in_use);
}

TEST(Vemalloc, StatisticsAndTuning) {
  EXPECT_EQ(kc::vemalloc_malloc_check(), 1);
  void* a = kc::vemalloc_malloc(100);
  EXPECT_EQ(kc::vemalloc_all_deallocated(), 0);
  const kelto_cont_malloc_stats_impl s = kc::vemalloc_malloc_stats();
  EXPECT_EQ(s.footprint, kc::vemalloc_footprint());
  EXPECT_GE(s.peak_footprint, s.footprint);
  // Every live block's chunk lies in the used bytes (direct mappings count whole).
  EXPECT_GE(s.used_bytes, kc::vemalloc_in_use_memory());
  // This measure starts from the used bytes and takes off a charge for free chunks, stopping at
  // zero, so it can only be equal or lower.
  EXPECT_LE(kc::vemalloc_allocated_memory(), s.used_bytes);
  EXPECT_EQ(kc::vemalloc_mallopt(-4, 1), 0);
  EXPECT_EQ(kc::vemalloc_mallopt(kc::PARAM_GRANULARITY, 3000), 0);
  EXPECT_EQ(kc::vemalloc_mallopt(kc::PARAM_TRIM_THRESHOLD, 0x200000), 1);
  kc::vemalloc_free(a);
}

// The shipped library: the exported entry points over the real system memory services.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "kelto/container/vemalloc.hpp"

namespace kc = kelto::container;

TEST(Vemalloc, BlocksAreAlignedSizedAndWritable) {
  for (std::size_t n : {0u, 1u, 24u, 25u, 100u, 232u, 233u, 1000u, 70000u, 300000u, 2000000u}) {
    void* p = kc::vemalloc_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u) << n;
    EXPECT_GE(kc::vemalloc_size(p), n) << n;
    std::memset(p, 0xA5, kc::vemalloc_size(p));
    kc::vemalloc_free(p);
  }
  EXPECT_EQ(kc::vemalloc_size(kc::vemalloc_malloc(0)), 24u);
}

TEST(Vemalloc, RequestsAtTheLimitFail) {
  EXPECT_EQ(kc::vemalloc_malloc(kc::vemalloc_request_limit), nullptr);
  EXPECT_EQ(kc::vemalloc_malloc(~std::size_t{0}), nullptr);
  EXPECT_EQ(kc::vemalloc_memalign(kc::vemalloc_request_limit, 64), nullptr);
  kc::vemalloc_free(nullptr);
}

TEST(Vemalloc, AlignedBlocks) {
  for (std::size_t a : {1u, 16u, 32u, 48u, 64u, 4096u, 65536u}) {
    void* p = kc::vemalloc_memalign(100, a);
    ASSERT_NE(p, nullptr);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered.load());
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
  const std::size_t mapping = (std::size_t{1} << 20) + 0x10000;
  EXPECT_EQ(kc::vemalloc_footprint() - before, mapping);
  EXPECT_EQ(kc::vemalloc_chunksize(big), mapping - 32);
  EXPECT_EQ(kc::vemalloc_size(big), mapping - 48);
  kc::vemalloc_free(big);
  EXPECT_EQ(kc::vemalloc_footprint(), before);
  kc::vemalloc_free(first);
}

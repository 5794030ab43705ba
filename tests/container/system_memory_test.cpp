// The platform's memory services as the heap relies on them: whole allocations on granularity
// boundaries, queries that report an allocation's base, region and state, release only whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/memory.hpp"

namespace kp = kelto::platform;

namespace {

constexpr std::uint32_t reserve_commit = kp::mem_reserve | kp::mem_commit;

TEST(SystemMemory, GranularityAndPageSize) {
  kp::system_info info{};
  kp::get_system_info(info);
  EXPECT_EQ(info.allocation_granularity, 0x10000u);
  EXPECT_GE(info.page_size, 4096u);
  EXPECT_EQ(info.page_size & (info.page_size - 1), 0u);
}

TEST(SystemMemory, AllocationsAreAlignedWritableAndQueryable) {
  kp::system_info info{};
  kp::get_system_info(info);
  for (std::uint32_t type : {reserve_commit, reserve_commit | kp::mem_top_down}) {
    auto* p = static_cast<char*>(kp::virtual_alloc(nullptr, 100000, type, kp::page_readwrite));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 0x10000, 0u);
    std::memset(p, 0x5A, 100000);
    const std::size_t rounded = (100000 + info.page_size - 1) & ~(info.page_size - 1);
    kp::memory_region region{};
    ASSERT_EQ(kp::virtual_query(p + 5000, region), sizeof region);
    EXPECT_EQ(region.allocation_base, p);
    EXPECT_EQ(region.base_address, p + (5000 & ~(info.page_size - 1)));
    EXPECT_EQ(region.region_size, rounded - (5000 & ~(info.page_size - 1)));
    EXPECT_EQ(region.state, kp::mem_commit);
    ASSERT_EQ(kp::virtual_query(p, region), sizeof region);
    EXPECT_EQ(region.base_address, p);
    EXPECT_EQ(region.region_size, rounded);
    // Only the whole allocation can be released.
    EXPECT_FALSE(kp::virtual_free(p + info.page_size, 0, kp::mem_release));
    EXPECT_FALSE(kp::virtual_free(p, 4096, kp::mem_release));
    EXPECT_TRUE(kp::virtual_free(p, 0, kp::mem_release));
    ASSERT_EQ(kp::virtual_query(p, region), sizeof region);
    EXPECT_EQ(region.state, kp::mem_free);
  }
}

TEST(SystemMemory, AllocationsAreReleasedSeparately) {
  void* a = kp::virtual_alloc(nullptr, 0x10000, reserve_commit, kp::page_readwrite);
  void* b = kp::virtual_alloc(nullptr, 0x30000, reserve_commit, kp::page_readwrite);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(kp::virtual_free(a, 0, kp::mem_release));
  EXPECT_FALSE(kp::virtual_free(a, 0, kp::mem_release));  // already gone
  kp::memory_region region{};
  ASSERT_EQ(kp::virtual_query(static_cast<char*>(b) + 0x20000, region), sizeof region);
  EXPECT_EQ(region.allocation_base, b);
  EXPECT_EQ(region.state, kp::mem_commit);
  static_cast<char*>(b)[0x2FFFF] = 1;
  EXPECT_TRUE(kp::virtual_free(b, 0, kp::mem_release));
}

}  // namespace

// The platform's memory services as the heap relies on them: traits that say what the system
// can do, fresh zeroed mappings (aligned to the granularity when asked), and their return, whole
// where only whole mappings go back (Windows) and by any page range elsewhere (Linux).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/error.hpp"
#include "platform/memory.hpp"

namespace kp = kelto::platform;

namespace {

kp::memory_traits traits() {
  kp::memory_traits t{};
  kp::get_memory_traits(t);
  return t;
}

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SystemMemory, Traits) {
  const kp::memory_traits t = traits();
  EXPECT_EQ(t.allocation_granularity, 0x10000u);
  EXPECT_GE(t.page_size, 4096u);
  EXPECT_EQ(t.page_size & (t.page_size - 1), 0u);
#if defined(_WIN32)
  EXPECT_TRUE(t.releases_only_whole_mappings);
#else
  EXPECT_FALSE(t.releases_only_whole_mappings);
#endif
}

TEST(SystemMemory, MappingsAreFreshWritableAndAlignedWhenAsked) {
  const kp::memory_traits t = traits();
  const unsigned option_sets[] = {kp::map_plain, kp::map_high, kp::map_aligned,
                                  kp::map_aligned | kp::map_high};
  for (unsigned options : option_sets) {
    SCOPED_TRACE(options);
    const std::size_t size = 100000;
    auto* p = static_cast<char*>(kp::map(size, options));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % t.page_size, 0u);
    if (options & kp::map_aligned) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % t.allocation_granularity, 0u);
    }
    EXPECT_TRUE(all_zero(p, size));
    std::memset(p, 0x5A, size);
    const std::size_t rounded = (size + t.page_size - 1) & ~(t.page_size - 1);
    p[rounded - 1] = 1;  // the last page of the rounded size is there too
    if (t.releases_only_whole_mappings) {
      EXPECT_EQ(kp::whole_mapping_size(p), rounded);
      EXPECT_EQ(kp::whole_mapping_size(p + t.page_size), 0u);  // starts no mapping
    }
    EXPECT_TRUE(kp::unmap(p, rounded));
    if (t.releases_only_whole_mappings) {
      EXPECT_EQ(kp::whole_mapping_size(p), 0u);
    }
  }
}

TEST(SystemMemory, RefusedMappings) {
  EXPECT_EQ(kp::map(0, kp::map_plain), nullptr);
  EXPECT_EQ(kp::last_error(), kp::error_invalid_parameter);
  // More than any address space holds.
  EXPECT_EQ(kp::map(~std::size_t{0} - 0x1000, kp::map_aligned), nullptr);
}

// Two mappings go back apart; where only whole mappings go back, a part or a mapping already
// gone is refused, and elsewhere a part goes back and leaves the rest in use.
TEST(SystemMemory, MappingsGoBackApartWholeOrInParts) {
  const kp::memory_traits t = traits();
  const std::size_t unit = t.allocation_granularity;
  auto* a = static_cast<char*>(kp::map(unit, kp::map_aligned));
  auto* b = static_cast<char*>(kp::map(3 * unit, kp::map_aligned));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(kp::unmap(a, unit));
  b[0] = 1;
  b[3 * unit - 1] = 1;
  if (t.releases_only_whole_mappings) {
    EXPECT_FALSE(kp::unmap(a, unit));  // already gone
    EXPECT_FALSE(kp::unmap(b + unit, unit));
    EXPECT_EQ(kp::whole_mapping_size(b), 3 * unit);
    EXPECT_TRUE(kp::unmap(b, 3 * unit));
  } else {
    EXPECT_EQ(kp::whole_mapping_size(b), 0u);  // no mapping is kept whole
    EXPECT_TRUE(kp::unmap(b + unit, unit));
    b[unit - 1] = 2;  // what is left on both sides stays in use
    b[2 * unit] = 2;
    EXPECT_TRUE(kp::unmap(b, unit));
    EXPECT_TRUE(kp::unmap(b + 2 * unit, unit));
  }
}

}  // namespace

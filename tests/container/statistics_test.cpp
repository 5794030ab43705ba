// Statistics, the check entry point and tuning on a fresh heap.
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;

class StatisticsTest : public HeapTest {
 protected:
  void expect_stats(std::size_t peak, std::size_t footprint, std::size_t used) {
    const kelto_cont_malloc_stats_impl s = heap.malloc_stats();
    EXPECT_EQ(s.peak_footprint, peak);
    EXPECT_EQ(s.footprint, footprint);
    EXPECT_EQ(s.used_bytes, used);
  }
};

TEST_F(StatisticsTest, FreshHeapReportsZeros) {
  expect_stats(0, 0, 0);
  EXPECT_EQ(heap.allocated_memory(), 0u);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_NE(look().params.stamp, 0u);  // the walking functions initialise
  EXPECT_EQ(fake::memory().allocations.size(), 0u);
}

TEST_F(StatisticsTest, OneBlockThenNone) {
  void* a = heap.malloc(100);
  EXPECT_EQ(heap.in_use(), 112u);
  expect_stats(65536, 65536, 112);
  EXPECT_EQ(heap.allocated_memory(), 112u);
  heap.free(a);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_stats(65536, 65536, 0);
  EXPECT_EQ(heap.allocated_memory(), 0u);
}

// More direct mappings than the heap object has records for: the record moves into a mapping of
// its own, which the footprint counts, but which no statistic counts as used memory.
TEST_F(StatisticsTest, TheRecordOfManyDirectMappingsIsNoUsedMemory) {
  heap.free(heap.malloc(100));
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < detail::direct_records_inline + 5; ++i)
    blocks.push_back(heap.malloc(300000));
  for (void* b : blocks) heap.free(b);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_GT(heap.current_footprint(), 65536u);  // the record's mapping stays
  EXPECT_EQ(heap.malloc_stats().used_bytes, 0u);
  EXPECT_EQ(heap.allocated_memory(), 0u);
}

TEST_F(StatisticsTest, FreeChunksDirectMappingsAndRetiredSegments) {
  void* a = heap.malloc(100);
  void* g1 = heap.malloc(100);
  void* b = heap.malloc(300);
  void* g2 = heap.malloc(100);
  heap.free(a);
  heap.free(b);
  // Two free chunks: the walk measure charges 80 bytes more for each.
  expect_stats(65536, 65536, 224);
  EXPECT_EQ(heap.allocated_memory(), 224u - 160);
  // A direct mapping counts whole in the footprint and as used.
  void* d = heap.malloc(300000);
  const std::size_t mapping = heap.current_footprint() - 65536;
  EXPECT_EQ(mapping, 300000u + 0x10000 - 300000 % 0x10000);
  expect_stats(65536 + mapping, 65536 + mapping, 224 + mapping);
  heap.free(d);
  expect_stats(65536 + mapping, 65536, 224);
  // A second segment retires the first: its tail (the 48-byte record chunk and the end markers
  // behind it) and the old top filed as a free chunk.
  void* big = heap.malloc(200000);
  ASSERT_EQ(fake::memory().allocations.size(), 3u);
  const std::size_t footprint = heap.current_footprint();
  const kelto_cont_malloc_stats_impl s = heap.malloc_stats();
  EXPECT_EQ(s.footprint, footprint);
  // Used: the two guards, the new block and the retired tail (48-byte record chunk and 32 bytes
  // of end markers); the old top is a free chunk now.
  EXPECT_EQ(s.used_bytes, 224 + pad_request(200000) + 80);
  heap.free(big);
  heap.free(g1);
  heap.free(g2);
  expect_consistent();
}

TEST_F(StatisticsTest, WalkMeasureStopsAtZero) {
  // Ten free 32-byte chunks between ten 32-byte blocks: 320 bytes used, 800 bytes charged.
  void* m[20];
  for (auto& p : m) p = heap.malloc(0);
  for (int i = 0; i < 20; i += 2) heap.free(m[i]);
  expect_stats(65536, 65536, 320);
  EXPECT_EQ(heap.allocated_memory(), 0u);
}

TEST_F(StatisticsTest, Mallopt) {
  const struct {
    int parameter, value, result;
  } cases[] = {
      {PARAM_GRANULARITY, 4096, 1},
      {PARAM_GRANULARITY, 3000, 0},
      {PARAM_GRANULARITY, 2048, 0},
      {PARAM_GRANULARITY, 0, 0},
      {PARAM_GRANULARITY, -1, 0},
      {PARAM_GRANULARITY, 1 << 20, 1},
      {-4, 1, 0},
      {0, 1, 0},
      {1, 1, 0},
      {PARAM_TRIM_THRESHOLD, 12345, 1},
      {PARAM_DIRECT_MAP_THRESHOLD, 54321, 1},
  };
  for (const auto& c : cases) {
    const detail::heap_params before = look().params;
    EXPECT_EQ(heap.mallopt(c.parameter, c.value), c.result) << c.parameter << " " << c.value;
    if (!c.result) {
      EXPECT_EQ(look().params.granularity, before.granularity);
      EXPECT_EQ(look().params.trim_threshold, before.trim_threshold);
      EXPECT_EQ(look().params.direct_map_threshold, before.direct_map_threshold);
    }
  }
  EXPECT_EQ(look().params.granularity, 1u << 20);
  EXPECT_EQ(look().params.trim_threshold, 12345u);
  EXPECT_EQ(look().params.direct_map_threshold, 54321u);
  // The new granularity shapes the next segment.
  heap.malloc(100);
  EXPECT_EQ(fake::memory().allocations[0].size, 1u << 20);
}

TEST_F(StatisticsTest, NegativeValuesAreHugeThresholds) {
  EXPECT_EQ(heap.mallopt(PARAM_DIRECT_MAP_THRESHOLD, -1), 1);
  EXPECT_EQ(look().params.direct_map_threshold, ~std::uint64_t{0});
  heap.malloc(100);
  void* big = heap.malloc(1 << 20);
  EXPECT_FALSE(chunk_at(big)->is_direct());
  // A trim threshold of -1 acts from the next set_top on: frees into the top no longer trim.
  EXPECT_EQ(heap.mallopt(PARAM_TRIM_THRESHOLD, -1), 1);
  EXPECT_EQ(look().params.trim_threshold, ~std::uint64_t{0});
  EXPECT_NE(look().trim_check, ~std::uint64_t{0});
  heap.malloc(4 << 20);  // grows the heap: set_top
  EXPECT_EQ(look().trim_check, ~std::uint64_t{0});
  EXPECT_EQ(heap.mallopt(PARAM_TRIM_THRESHOLD, -2), 1);
  EXPECT_EQ(look().params.trim_threshold, ~std::uint64_t{0} - 1);
}

}  // namespace
}  // namespace kelto::container::test

// The allocation policy and the release path on a fresh heap: exact sizes and places of blocks,
// the spare chunk, merging of neighbours, aligned blocks and requests that must fail.
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;

TEST_F(HeapTest, FirstAllocationMakesOneSegmentAndSplitsTheTop) {
  void* m = heap.malloc(100);
  ASSERT_EQ(fake::memory().allocations.size(), 1u);
  char* b = static_cast<char*>(fake::memory().allocations[0].address);
  EXPECT_EQ(fake::memory().allocations[0].size, 65536u);
  EXPECT_EQ(chunk_at(m), reinterpret_cast<chunk*>(b));
  EXPECT_EQ(chunk_at(m)->size(), 112u);
  EXPECT_EQ(look().top, reinterpret_cast<chunk*>(b + 112));
  EXPECT_EQ(look().top_size, 65536u - 80 - 112);
  EXPECT_EQ(*reinterpret_cast<std::size_t*>(b + 65536 - 72), 80u);
  EXPECT_EQ(heap.current_footprint(), 65536u);
  EXPECT_EQ(look().peak_footprint, 65536u);
  EXPECT_EQ(heap.in_use(), 112u);
  EXPECT_EQ(look().lowest_address, b);
  expect_consistent();
  heap.free(m);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_EQ(look().top, reinterpret_cast<chunk*>(b));
  expect_consistent();
}

TEST_F(HeapTest, SizesOfBlocks) {
  const struct {
    std::size_t n, chunk;
  } cases[] = {{0, 32}, {24, 32}, {25, 48}, {232, 240}, {233, 256}, {5000, 5008}};
  for (const auto& c : cases) {
    void* m = heap.malloc(c.n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(chunk_at(m)->size(), c.chunk) << c.n;
    EXPECT_EQ(address(m) % 16, 0u);
  }
  expect_consistent();
}

TEST_F(HeapTest, RequestsAtOrAboveTheLimitFail) {
  for (std::size_t n : {detail::request_limit, detail::request_limit + 1, ~std::size_t{0}}) {
    EXPECT_EQ(heap.malloc(n), nullptr) << n;
    EXPECT_EQ(heap.memalign(n, 64), nullptr) << n;
    EXPECT_EQ(heap.memalign(n, 8), nullptr) << n;
  }
  // Just below the limit the system cannot provide the memory either.
  EXPECT_EQ(heap.malloc(detail::request_limit - 1), nullptr);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

TEST_F(HeapTest, FreeOfNullDoesNothingEvenBeforeInitialisation) {
  heap.free(nullptr);
  EXPECT_EQ(look().params.stamp, 0u);
  EXPECT_EQ(fake::memory().allocations.size(), 0u);
}

TEST_F(HeapTest, FreeMergesWithFreeNeighboursOnBothSides) {
  void* a = heap.malloc(300);
  void* b = heap.malloc(300);
  void* c = heap.malloc(300);
  void* guard = heap.malloc(40);
  heap.free(a);
  heap.free(c);
  expect_consistent();
  heap.free(b);  // joins a and c
  EXPECT_EQ(chunk_at(a)->size(), 3 * pad_request(300));
  EXPECT_TRUE(chunk_at(a)->is_free());
  EXPECT_EQ(look().tree_map, 1u << detail::tree_index(3 * pad_request(300)));
  expect_consistent();
  heap.free(guard);  // the guard joins the free run and the top
  EXPECT_EQ(look().top, chunk_at(a));
  EXPECT_EQ(look().tree_map, 0u);
  expect_consistent();
}

TEST_F(HeapTest, FreeBeforeTheTopGrowsTheTop) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  const std::size_t top_before = look().top_size;
  heap.free(b);
  EXPECT_EQ(look().top, chunk_at(b));
  EXPECT_EQ(look().top_size, top_before + 112);
  heap.free(a);
  EXPECT_EQ(look().top_size, top_before + 224);
  expect_consistent();
}

TEST_F(HeapTest, SmallSplitRemainderBecomesTheSpareAndServesTheNextRequest) {
  void* a = heap.malloc(232);  // a 240-byte chunk
  void* guard = heap.malloc(40);
  heap.free(a);               // into the 240-byte bin
  void* m = heap.malloc(40);  // no 48-byte chunk: split the 240-byte one
  EXPECT_EQ(m, a);
  EXPECT_EQ(look().spare, chunk_at(a)->plus(48));
  EXPECT_EQ(look().spare_size, 240u - 48);
  EXPECT_EQ(look().small_map, 0u);
  expect_consistent();
  void* n = heap.malloc(60);  // 80 bytes, from the spare, not from the top
  EXPECT_EQ(chunk_at(n), chunk_at(a)->plus(48));
  EXPECT_EQ(look().spare_size, 240u - 48 - 80);
  expect_consistent();
  // A request the spare cannot serve whole with 32 bytes to spare uses it up.
  void* o = heap.malloc(100);  // 112 bytes: exactly the spare
  EXPECT_EQ(chunk_at(o), chunk_at(a)->plus(128));
  EXPECT_EQ(look().spare, nullptr);
  EXPECT_EQ(look().spare_size, 0u);
  expect_consistent();
  for (void* p : {m, n, o, guard}) heap.free(p);
  expect_consistent();
}

TEST_F(HeapTest, FreeingNextToTheSpareGrowsTheSpare) {
  void* a = heap.malloc(232);
  void* guard = heap.malloc(40);
  heap.free(a);
  void* m = heap.malloc(40);  // spare = rest of a (192 bytes)
  heap.free(m);               // joins the spare
  EXPECT_EQ(look().spare, chunk_at(a));
  EXPECT_EQ(look().spare_size, 240u);
  EXPECT_EQ(look().small_map, 0u);
  expect_consistent();
  heap.free(guard);  // guard lies between the spare and the top: all three join the top
  EXPECT_EQ(look().spare, nullptr);
  EXPECT_EQ(look().top, chunk_at(a));
  expect_consistent();
}

TEST_F(HeapTest, LargeRequestPrefersTheSpareWhenItFitsAtLeastAsWell) {
  // Two tree chunks of 1008 bytes; a small request splits one and leaves a spare of 800 bytes. A
  // request of 600 bytes (608-byte chunk) is served from the spare (remainder 192) rather than
  // from the other tree chunk (remainder 400).
  void* t = heap.malloc(1000);
  void* g1 = heap.malloc(40);
  void* big = heap.malloc(1000);
  void* g2 = heap.malloc(40);
  heap.free(t);
  heap.free(big);
  void* s = heap.malloc(200);  // smallest tree chunk split: 208 used, 800 become the spare
  ASSERT_EQ(look().spare_size, 1008u - 208);
  chunk* spare = look().spare;
  void* m = heap.malloc(600);
  EXPECT_EQ(chunk_at(m), spare);
  expect_consistent();
  // With the spare smaller than the request the tree chunk is used.
  void* n = heap.malloc(900);
  EXPECT_EQ(n, big);
  EXPECT_EQ(chunk_at(n)->size(), 912u);
  for (void* p : {s, m, n, g1, g2}) heap.free(p);
  expect_consistent();
}

TEST_F(HeapTest, AlignedBlocks) {
  const struct {
    std::size_t n, alignment, expect_alignment;
  } cases[] = {{100, 0, 16},  {100, 8, 16},        {100, 16, 16},     {100, 32, 32},
               {100, 48, 64}, {100, 100, 128},     {100, 4096, 4096}, {5000, 65536, 65536},
               {0, 256, 256}, {300000, 4096, 4096}};
  std::uint64_t direct = 0;
  std::vector<void*> blocks;
  heap.free(heap.malloc(1));  // the heap has a segment: large blocks become direct mappings
  // memalign(100, 16) is malloc(100).
  void* plain = heap.memalign(100, 16);
  EXPECT_EQ(static_cast<void*>(chunk_at(plain)), static_cast<void*>(look().segments.base));
  EXPECT_EQ(chunk_at(plain)->size(), 112u);
  EXPECT_EQ(heap.in_use(), 112u);
  heap.free(plain);
  for (const auto& c : cases) {
    void* m = heap.memalign(c.n, c.alignment);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(address(m) % c.expect_alignment, 0u) << c.alignment;
    const std::size_t nb = pad_request(c.n);
    if (chunk_at(m)->is_direct()) {
      direct += chunk_at(m)->size();
      EXPECT_GE(chunk_at(m)->size() - 16, c.n);
    } else {
      EXPECT_GE(chunk_at(m)->size(), nb);
      EXPECT_LE(chunk_at(m)->size(), nb + 32) << c.alignment;
    }
    blocks.push_back(m);
    expect_consistent(direct);
  }
  for (void* m : blocks) {
    if (chunk_at(m)->is_direct()) direct -= chunk_at(m)->size();
    heap.free(m);
    expect_consistent(direct);
  }
}

TEST_F(HeapTest, AlignmentsWithoutAPowerOfTwoFailInsteadOfLooping) {
  EXPECT_EQ(heap.memalign(100, (std::size_t{1} << 63) + 1), nullptr);
  EXPECT_EQ(heap.memalign(100, ~std::size_t{0}), nullptr);
  expect_consistent();
}

TEST_F(HeapTest, LockBlockIsAThirtyTwoByteChunkCountedInUse) {
  void* sync = heap.sync_create();
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(chunk_at(sync)->size(), 32u);
  EXPECT_EQ(heap.in_use(), 32u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(sync), 0u);
  heap.sync_destroy(sync);
  EXPECT_EQ(heap.in_use(), 0u);
  heap.sync_destroy(nullptr);
  expect_consistent();
}

}  // namespace
}  // namespace kelto::container::test

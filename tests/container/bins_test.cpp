// Size classes and the bins: padding, bin numbers, small-bin order and the order of equal sizes in
// the tree bins.
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;
using detail::tree_index;

TEST(SizeClasses, PadRequest) {
  const struct {
    std::size_t n, chunk;
  } cases[] = {{0, 32},  {22, 32}, {23, 32},   {24, 32},  {25, 48},
               {40, 48}, {41, 64}, {232, 240}, {233, 256}};
  for (const auto& c : cases) EXPECT_EQ(pad_request(c.n), c.chunk) << c.n;
}

TEST(SizeClasses, TreeIndex) {
  const std::size_t mib = std::size_t{1} << 20;
  const struct {
    std::size_t size;
    unsigned bin;
  } cases[] = {{256, 0},
               {383, 0},
               {384, 1},
               {511, 1},
               {512, 2},
               {767, 2},
               {768, 3},
               {1024, 4},
               {12 * mib - 16, 30},
               {12 * mib, 31},
               {~std::size_t{0}, 31}};
  for (const auto& c : cases) EXPECT_EQ(tree_index(c.size), c.bin) << c.size;
  // Bin 2k holds 256*2^k .. 384*2^k - 1, bin 2k+1 384*2^k .. 512*2^k - 1.
  for (unsigned k = 0; k < 15; ++k) {
    const std::size_t lo = std::size_t{256} << k;
    EXPECT_EQ(tree_index(lo), 2 * k);
    EXPECT_EQ(tree_index(lo + lo / 2 - 16), 2 * k);
    EXPECT_EQ(tree_index(lo + lo / 2), 2 * k + 1);
    EXPECT_EQ(tree_index(2 * lo - 16), 2 * k + 1);
  }
}

TEST_F(HeapTest, SmallBinsAreLastInFirstOut) {
  // a, guard, b, guard: freeing a then b files both in the 48-byte bin.
  void* a = heap.malloc(40);
  void* g1 = heap.malloc(40);
  void* b = heap.malloc(40);
  void* g2 = heap.malloc(40);
  heap.free(a);
  heap.free(b);
  EXPECT_EQ(look().small_map, 1u << 6);
  expect_consistent();
  EXPECT_EQ(heap.malloc(40), b);
  EXPECT_EQ(heap.malloc(40), a);
  EXPECT_EQ(look().small_map, 0u);
  heap.free(g1);
  heap.free(g2);
  expect_consistent();
}

TEST_F(HeapTest, EqualTreeSizesAreUsedNodeFirstThenOldestFirst) {
  std::vector<void*> blocks, guards;
  for (int i = 0; i < 4; ++i) {
    blocks.push_back(heap.malloc(1000));
    guards.push_back(heap.malloc(40));
  }
  for (void* b : blocks) heap.free(b);  // blocks[0] is the trie node, the rest its ring
  expect_consistent();
  EXPECT_EQ(look().tree_map, 1u << tree_index(1008));
  EXPECT_EQ(heap.malloc(1000), blocks[0]);
  expect_consistent();
  EXPECT_EQ(heap.malloc(1000), blocks[1]);
  EXPECT_EQ(heap.malloc(1000), blocks[2]);
  EXPECT_EQ(heap.malloc(1000), blocks[3]);
  EXPECT_EQ(look().tree_map, 0u);
  expect_consistent();
}

TEST_F(HeapTest, TreeSearchFindsTheBestFitAmongManySizes) {
  // Free chunks of sizes 368 bytes apart across many tree bins, separated by guards. Requests
  // taken in scrambled order ask for 16 bytes less than one of them: only that chunk fits best,
  // and it is used whole (no remainder is filed), so every answer is known in advance.
  std::vector<std::pair<void*, std::size_t>> freed;
  std::vector<void*> guards;
  heap.free(heap.malloc(std::size_t{3} << 20));  // one segment large enough for everything below
  for (std::size_t n = 300; n < 40000; n += 368) {
    freed.emplace_back(heap.malloc(n), pad_request(n));
    guards.push_back(heap.malloc(40));
  }
  for (auto& f : freed) heap.free(f.first);
  expect_consistent();
  for (std::size_t k = 0; k < freed.size(); ++k) {
    auto& f = freed[(k * 37) % freed.size()];
    void* m = heap.malloc(f.second - 24);
    EXPECT_EQ(m, f.first) << f.second;
    EXPECT_EQ(chunk_at(m)->size(), f.second);
    if (k % 8 == 0) expect_consistent();
  }
  EXPECT_EQ(look().tree_map, 0u);
  expect_consistent();
}

}  // namespace
}  // namespace kelto::container::test

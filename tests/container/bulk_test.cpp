// Bulk allocation on a fresh heap: layouts of the bulk blocks, chains, failures that give back
// what they took and restore the chain, and the release of whole chains with merged neighbours.
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;

class BulkTest : public HeapTest {
 protected:
  BulkTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void reset(kelto_cont_memchain_impl& c) { c = {0, nullptr, &c.root}; }
  // The chain's blocks from root, following the link words for `count` elements.
  static std::vector<void*> blocks(const kelto_cont_memchain_impl& c) {
    std::vector<void*> out;
    void* q = c.root;
    for (std::size_t i = 0; i < c.count; ++i) {
      out.push_back(q);
      q = *static_cast<void**>(q);
    }
    return out;
  }
  // Makes a free chunk of exactly `size` bytes between two guards; returns its address.
  chunk* free_chunk_of(std::size_t size) {
    heap.malloc(40);
    void* m = heap.malloc(size - 8);
    EXPECT_EQ(chunk_at(m)->size(), size);
    heap.malloc(40);
    heap.free(m);
    return chunk_at(m);
  }
  bool direct_maps_allowed() const { return look().direct_maps_allowed(); }
};

TEST_F(BulkTest, CountZeroLeavesTheChainAlone) {
  kelto_cont_memchain_impl c;
  reset(c);
  EXPECT_EQ(heap.multialloc_nodes(0, 8, 0, &c), 1);
  EXPECT_EQ(heap.multialloc_arrays(0, nullptr, 8, 0, &c), 1);
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.root, nullptr);
  EXPECT_EQ(c.last, &c.root);
  EXPECT_EQ(heap.in_use(), 0u);
}

TEST_F(BulkTest, NodesFromOneChunkAscendingAndTheLastTakesTheRemainder) {
  // A free chunk of 336 bytes is the best fit for ten 32-byte nodes (320) and too close to split.
  chunk* spot = free_chunk_of(336);
  const std::uint64_t in_use = heap.in_use();
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(10, 8, 0, &c), 1);
  EXPECT_EQ(c.count, 10u);
  const std::vector<void*> b = blocks(c);
  EXPECT_EQ(b[0], spot->block());
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(address(b[i]), address(spot->block()) + 32 * i);
    EXPECT_EQ(chunk_at(b[i])->size(), i < 9 ? 32u : 48u);
    EXPECT_EQ(chunk_at(b[i])->size_flags & 3, 3u);
  }
  EXPECT_EQ(c.last, static_cast<void**>(b[9]));
  EXPECT_EQ(*c.last, nullptr);
  EXPECT_EQ(heap.in_use(), in_use + 336);
  expect_consistent();
  // Every element is an ordinary block.
  heap.free(b[4]);
  expect_consistent();
}

TEST_F(BulkTest, DefaultBlocksHoldAbout4096Bytes) {
  // 200 nodes of 24 bytes: a block of 128 (4096 bytes, the exact fit of this free chunk) and one
  // of 72 from the top.
  chunk* spot = free_chunk_of(4096);
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(200, 24, 0, &c), 1);
  const std::vector<void*> b = blocks(c);
  ASSERT_EQ(b.size(), 200u);
  EXPECT_EQ(b[0], spot->block());
  EXPECT_EQ(address(b[127]), address(spot->block()) + 127 * 32);
  EXPECT_EQ(chunk_at(b[127])->size(), 32u);
  EXPECT_NE(address(b[128]), address(b[127]) + 32);  // the second block is elsewhere
  for (std::size_t i = 129; i < 200; ++i) EXPECT_EQ(address(b[i]), address(b[i - 1]) + 32);
  EXPECT_EQ(heap.in_use(), 48u * 2 + 200 * 32);
  expect_consistent();
}

TEST_F(BulkTest, AllOnesPutsEveryNodeInOneBlockAndBulkBlocksAreNeverMapped) {
  kelto_cont_memchain_impl c;
  reset(c);
  heap.malloc(100);  // the heap exists: large blocks could now be mapped directly
  ASSERT_EQ(heap.multialloc_nodes(3, 300000, ~std::size_t{0}, &c), 1);
  const std::vector<void*> b = blocks(c);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(chunk_at(b[i])->is_direct());
    EXPECT_EQ(chunk_at(b[i])->size(), pad_request(300000));
    if (i) {
      EXPECT_EQ(address(b[i]), address(b[i - 1]) + pad_request(300000));
    }
  }
  EXPECT_TRUE(direct_maps_allowed());
  expect_consistent();
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), 112u);
  expect_consistent();
}

TEST_F(BulkTest, InvalidArgumentsFailWithoutChange) {
  kelto_cont_memchain_impl c;
  reset(c);
  const std::size_t one[] = {1};
  const std::size_t huge[] = {~std::size_t{0}};
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"per_block above count", heap.multialloc_nodes(3, 8, 5, &c)},
      {"element size 0", heap.multialloc_nodes(3, 0, 0, &c)},
      {"element size at the limit", heap.multialloc_nodes(3, detail::request_limit, 0, &c)},
      // Sizes whose padding wraps to 0 (the default block would divide by it).
      {"element size 2^64 - 23", heap.multialloc_nodes(3, ~std::size_t{0} - 22, 0, &c)},
      {"element size 2^64 - 1", heap.multialloc_nodes(3, ~std::size_t{0}, 0, &c)},
      {"element size 2^64 - 1, all in one",
       heap.multialloc_nodes(3, ~std::size_t{0}, ~std::size_t{0}, &c)},
      {"product overflows", heap.multialloc_nodes(std::size_t{1} << 60, 32, ~std::size_t{0}, &c)},
      {"arrays of element size 0", heap.multialloc_arrays(1, one, 0, 0, &c)},
      {"arrays per_block above max_len",
       heap.multialloc_arrays(1, one, 16, ~std::size_t{0} / 8, &c)},
      {"array length above max_len", heap.multialloc_arrays(1, huge, 16, 0, &c)},
  };
  for (const auto& k : cases) EXPECT_EQ(k.result, 0) << k.what;
  EXPECT_EQ(c.count, 0u);
  EXPECT_EQ(c.root, nullptr);
  EXPECT_EQ(c.last, &c.root);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_TRUE(direct_maps_allowed());
}

TEST_F(BulkTest, ArraysShareABudgetOrGetABlockOfTheirOwn) {
  chunk* spot = free_chunk_of(272);
  kelto_cont_memchain_impl c;
  reset(c);
  const std::size_t small[] = {10, 20};
  ASSERT_EQ(heap.multialloc_arrays(2, small, 8, 0, &c), 1);
  std::vector<void*> b = blocks(c);
  EXPECT_EQ(b[0], spot->block());
  EXPECT_EQ(chunk_at(b[0])->size(), 96u);
  EXPECT_EQ(chunk_at(b[1])->size(), 176u);
  EXPECT_EQ(address(b[1]), address(b[0]) + 96);
  // The first array alone exceeds 4096 - 8 bytes: two bulk blocks, appended after the first two.
  const std::uint64_t in_use = heap.in_use();
  const std::size_t big[] = {1000, 1};
  ASSERT_EQ(heap.multialloc_arrays(2, big, 8, 0, &c), 1);
  b = blocks(c);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(chunk_at(b[2])->size(), pad_request(8000));
  EXPECT_EQ(chunk_at(b[3])->size(), 32u);
  EXPECT_EQ(heap.in_use(), in_use + pad_request(8000) + 32);
  EXPECT_EQ(*c.last, nullptr);
  // A budget of per_block * element_size = 200 bytes holds one 112-byte array per block.
  const std::size_t three[] = {13, 13, 13};
  ASSERT_EQ(heap.multialloc_arrays(3, three, 8, 25, &c), 1);
  EXPECT_EQ(c.count, 7u);
  expect_consistent();
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), 2u * 48);
  expect_consistent();
}

TEST_F(BulkTest, FailedCallsGiveEverythingBackAndRestoreTheChain) {
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(2, 8, 0, &c), 1);  // a chain that already holds two nodes
  void** last = c.last;
  void* root = c.root;
  // Nodes: the first bulk block fits in the top, the second needs memory the system refuses.
  void* filler = heap.malloc(look().top_size - 5000);
  ASSERT_NE(filler, nullptr);
  fake::memory().failing_allocations = 100;
  const std::uint64_t in_use = heap.in_use();
  EXPECT_EQ(heap.multialloc_nodes(200, 24, 0, &c), 0);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.root, root);
  EXPECT_EQ(c.last, last);
  EXPECT_EQ(*c.last, nullptr);
  EXPECT_EQ(heap.in_use(), in_use);
  EXPECT_TRUE(direct_maps_allowed());
  expect_consistent();
  // Arrays: one block (3000 bytes) appended, then an impossible length.
  const std::size_t lengths[] = {3000, 2000, ~std::size_t{0}};
  EXPECT_EQ(heap.multialloc_arrays(3, lengths, 1, 0, &c), 0);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.last, last);
  EXPECT_EQ(*c.last, nullptr);
  EXPECT_EQ(heap.in_use(), in_use);
  EXPECT_TRUE(direct_maps_allowed());
  expect_consistent();
  // The restored chain is whole: releasing it frees exactly its two nodes.
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), in_use - 64);
  expect_consistent();
}

TEST_F(BulkTest, MultideallocOfOneCallLeavesOneFreeChunk) {
  chunk* spot = free_chunk_of(4096);
  const std::uint64_t in_use = heap.in_use();
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(128, 24, 0, &c), 1);
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), in_use);
  EXPECT_TRUE(spot->is_free());
  EXPECT_EQ(spot->size(), 4096u);
  EXPECT_EQ(look().tree_map, 1u << detail::tree_index(4096));
  expect_consistent();
  // From the top: the top grows back.
  chunk* top = look().top;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(500, 100, 0, &c), 1);
  heap.multidealloc(&c);
  EXPECT_EQ(look().top, top);
  EXPECT_EQ(heap.in_use(), in_use);
  expect_consistent();
}

// Chains built by hand from five neighbouring blocks, in every order, merge into one free chunk.
class MergeOrderTest : public BulkTest, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(MergeOrderTest, MultideallocMergesNeighboursInEitherOrder) {
  const std::vector<int> order = GetParam();
  heap.malloc(40);
  void* m[5];
  for (auto& p : m) p = heap.malloc(200);
  heap.malloc(40);
  const std::uint64_t in_use = heap.in_use();
  kelto_cont_memchain_impl c;
  reset(c);
  for (int i : order) {
    *c.last = m[i];
    c.last = static_cast<void**>(m[i]);
    ++c.count;
  }
  *c.last = nullptr;
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), in_use - order.size() * 208);
  if (order.size() == 5) {
    EXPECT_TRUE(chunk_at(m[0])->is_free());
    EXPECT_EQ(chunk_at(m[0])->size(), 5u * 208);
  }
  expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Orders, MergeOrderTest,
                         ::testing::Values(std::vector<int>{0, 1, 2, 3, 4},
                                           std::vector<int>{4, 3, 2, 1, 0},
                                           std::vector<int>{2, 1, 3, 0, 4},
                                           std::vector<int>{0, 2, 4, 1, 3},
                                           std::vector<int>{3, 1}));

TEST_F(BulkTest, MultideallocOfDirectlyMappedBlocksReturnsTheirMappings) {
  void* a = heap.malloc(100);
  void* d = heap.malloc(300000);
  void* b = heap.malloc(100);
  ASSERT_TRUE(chunk_at(d)->is_direct());
  const std::size_t mapping = heap.current_footprint() - 65536;
  kelto_cont_memchain_impl c;
  reset(c);
  for (void* p : {a, d, b}) {
    *c.last = p;
    c.last = static_cast<void**>(p);
    ++c.count;
  }
  *c.last = nullptr;
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_EQ(heap.current_footprint(), 65536u);
  EXPECT_GT(mapping, 300000u);
  expect_consistent();
}

TEST_F(BulkTest, PartlyFreedChains) {
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(50, 40, 0, &c), 1);
  std::vector<void*> b = blocks(c);
  // The caller frees some elements alone and takes them out of its chain.
  for (std::size_t i : {0u, 7u, 8u, 30u, 49u}) heap.free(b[i]);
  std::vector<void*> rest;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (i != 0 && i != 7 && i != 8 && i != 30 && i != 49) rest.push_back(b[i]);
  reset(c);
  for (void* p : rest) {
    *c.last = p;
    c.last = static_cast<void**>(p);
    ++c.count;
  }
  *c.last = nullptr;
  heap.multidealloc(&c);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

TEST_F(BulkTest, MultideallocTestsForATrimOnce) {
  heap.malloc(100);
  kelto_cont_memchain_impl c;
  reset(c);
  // 3 MiB in one bulk block: a new segment whose top exceeds the trim threshold once freed.
  ASSERT_EQ(heap.multialloc_nodes(3000, 1000, ~std::size_t{0}, &c), 1);
  ASSERT_EQ(look().trim_check, detail::default_trim_threshold);
  const std::uint64_t queries = fake::memory().query_calls;
  heap.multidealloc(&c);
  EXPECT_GT(look().top_size, detail::default_trim_threshold);
  EXPECT_GT(fake::memory().query_calls, queries);  // shrink_top tried to give memory back
  expect_consistent();
}

TEST_F(BulkTest, DeadElementsEndTheProcess) {
  kelto_cont_memchain_impl c;
  reset(c);
  ASSERT_EQ(heap.multialloc_nodes(3, 40, 0, &c), 1);
  heap.malloc(40);
  const std::vector<void*> b = blocks(c);
  // An element freed alone but still linked: it follows the run, it precedes it, it is the root.
  EXPECT_EXIT(
      {
        heap.free(b[1]);
        heap.multidealloc(&c);
      },
      aborted, "");
  EXPECT_EXIT(
      {
        *static_cast<void**>(b[2]) = b[1];
        *static_cast<void**>(b[1]) = b[0];
        *static_cast<void**>(b[0]) = nullptr;
        c.root = b[2];
        heap.free(b[1]);
        heap.multidealloc(&c);
      },
      aborted, "");
  EXPECT_EXIT(
      {
        heap.free(b[0]);
        heap.multidealloc(&c);
      },
      aborted, "");
  EXPECT_EXIT(
      {
        *static_cast<void**>(b[2]) = look().lowest_address - 4096;
        heap.multidealloc(&c);
      },
      aborted, "");
}

// Every element a bulk release merged away stops looking live, whichever way the chain ran, so
// freeing it again is caught like any other double free.
TEST_F(BulkTest, FreeingAnElementOfAReleasedChainEndsTheProcess) {
  for (const bool reversed : {false, true}) {
    for (std::size_t victim = 0; victim < 4; ++victim) {
      EXPECT_EXIT(
          {
            kelto_cont_memchain_impl c;
            reset(c);
            if (heap.multialloc_nodes(4, 40, 0, &c) != 1) std::abort();
            heap.malloc(40);
            std::vector<void*> b = blocks(c);
            if (reversed) {
              for (std::size_t i = 3; i > 0; --i) *static_cast<void**>(b[i]) = b[i - 1];
              *static_cast<void**>(b[0]) = nullptr;
              c.root = b[3];
            }
            heap.multidealloc(&c);
            heap.free(b[victim]);
            std::exit(0);  // the double free went unnoticed
          },
          aborted, "kelto heap: double free or invalid pointer at 0x")
          << (reversed ? "reversed chain, element " : "chain, element ") << victim;
    }
  }
}

}  // namespace
}  // namespace kelto::container::test

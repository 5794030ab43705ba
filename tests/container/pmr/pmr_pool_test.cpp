// The pool behaviour, run on both pool resources: options, pool layout, chunk growth, large
// blocks, stricter alignments, release order, state after failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "recording_resource.hpp"

namespace pmr = kelto::container::pmr;
using kelto::test::recording_resource;
using kelto::test::upstream_failure;
using sizes = std::vector<std::size_t>;

namespace {

// The upstream lives in the fixture, so it outlives a pool declared in a test body, whose
// destructor still returns memory to it. The base class depends on the type parameter, which is
// why tests must write this->up.
template <class Pool>
class PmrPool : public ::testing::Test {
 protected:
  recording_resource up;
};

using PoolTypes =
    ::testing::Types<pmr::unsynchronized_pool_resource, pmr::synchronized_pool_resource>;
// Each typed test runs once per resource, so the tests may only use members that both have, and
// both must produce the same upstream sizes.
TYPED_TEST_SUITE(PmrPool, PoolTypes);

TYPED_TEST(PmrPool, DefaultOptionsAndPoolGeometry) {
  TypeParam pool(&this->up);
  EXPECT_EQ(pool.options().max_blocks_per_chunk, 32u);
  EXPECT_EQ(pool.options().largest_required_pool_block, 4096u);
  EXPECT_EQ(pool.upstream_resource(), &this->up);
  EXPECT_EQ(pool.pool_count(), 9u);
  EXPECT_EQ(pool.pool_block(0), 16u);
  EXPECT_EQ(pool.pool_block(8), 4096u);
  // Pool i serves blocks of 16 << i bytes, and a request goes to the smallest pool that fits: 2048
  // to pool 7, 2049 to pool 8. Index 9, equal to the pool count, means that no pool fits and the
  // block is a large one.
  const std::pair<std::size_t, std::size_t> index[] = {
      {0, 0},    {1, 0},    {16, 0},   {17, 1},   {32, 1},      {33, 2},
      {2048, 7}, {2049, 8}, {4096, 8}, {4097, 9}, {SIZE_MAX, 9}};
  for (auto [bytes, idx] : index) EXPECT_EQ(pool.pool_index(bytes), idx) << bytes;
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(pool.pool_next_blocks_per_chunk(i), 1u);
    EXPECT_EQ(pool.pool_cached_blocks(i), 0u);
  }
  // An index past the last pool is answered with the starting values 0 and 1. It is asked again
  // after an allocation, because the pool array exists only from then on and must not be read out
  // of bounds.
  EXPECT_EQ(pool.pool_cached_blocks(100), 0u);
  EXPECT_EQ(pool.pool_next_blocks_per_chunk(100), 1u);
  (void)pool.allocate(8, 8);
  EXPECT_EQ(pool.pool_count(), 9u);
  EXPECT_EQ(pool.pool_cached_blocks(100), 0u);
  EXPECT_EQ(pool.pool_next_blocks_per_chunk(100), 1u);
}

TYPED_TEST(PmrPool, OptionsAreNormalised) {
  struct row {
    std::size_t in_blocks, in_largest, blocks, largest, count;
  };
  // Zero or a value over the limit selects the limit, 32 blocks or 4096 bytes. Other block sizes
  // are rounded up to a power of two of at least 16, so 100 becomes 128 and gives the four pools
  // 16, 32, 64 and 128.
  const row table[] = {{0, 0, 32, 4096, 9},     {100, 100000, 32, 4096, 9}, {5, 100, 5, 128, 4},
                       {1, 1, 1, 16, 1},        {1, 17, 1, 32, 2},          {32, 4096, 32, 4096, 9},
                       {31, 4095, 31, 4096, 9}, {7, SIZE_MAX, 7, 4096, 9}};
  for (const row& t : table) {
    TypeParam pool(pmr::pool_options{t.in_blocks, t.in_largest}, &this->up);
    EXPECT_EQ(pool.options().max_blocks_per_chunk, t.blocks) << t.in_blocks;
    EXPECT_EQ(pool.options().largest_required_pool_block, t.largest) << t.in_largest;
    EXPECT_EQ(pool.pool_count(), t.count) << t.in_largest;
  }
  EXPECT_TRUE(this->up.events().empty());  // construction obtains nothing
}

TYPED_TEST(PmrPool, FirstRequestsObtainThePoolArrayThenGrowingChunks) {
  TypeParam pool(&this->up);
  (void)pool.allocate(8, 8);
  // The pool array takes 9 * 24 = 216 bytes, and the first chunk holds one 16-byte block plus a
  // 16-byte header.
  EXPECT_EQ(this->up.requests(), (sizes{216, 32}));
  EXPECT_EQ(pool.pool_next_blocks_per_chunk(0), 2u);
  EXPECT_EQ(pool.pool_cached_blocks(0), 0u);

  (void)pool.allocate(8, 8);
  // The second chunk holds two blocks, 2 * 16 + 16 = 48. One is handed out and the other stays
  // cached.
  EXPECT_EQ(this->up.requests(), (sizes{216, 32, 48}));
  EXPECT_EQ(pool.pool_cached_blocks(0), 1u);
  EXPECT_EQ(pool.pool_next_blocks_per_chunk(0), 4u);
  for (std::size_t a : this->up.alignments()) EXPECT_EQ(a, 8u);
}

TYPED_TEST(PmrPool, ChunksGrowUpToTheCap) {
  struct row {
    std::size_t max_blocks;
    sizes blocks_per_chunk;
  };
  // The block count doubles from 1 until it meets the cap, which need not be a power of two: with
  // 20, the step after 16 is 20, not 32.
  const row table[] = {{0, {1, 2, 4, 8, 16, 32, 32, 32}},
                       {20, {1, 2, 4, 8, 16, 20, 20}},
                       {1, {1, 1, 1, 1}},
                       {3, {1, 2, 3, 3}}};
  for (const row& t : table) {
    recording_resource up;
    TypeParam pool(pmr::pool_options{t.max_blocks, 0}, &up);
    std::size_t total = 0;
    // Allocating exactly the sum of all chunk sizes empties the last chunk, so no further chunk is
    // requested and no block stays cached.
    for (std::size_t n : t.blocks_per_chunk) total += n;
    for (std::size_t i = 0; i < total; ++i) (void)pool.allocate(64, 8);  // pool 2
    sizes expected{216};
    for (std::size_t n : t.blocks_per_chunk) expected.push_back(n * 64 + 16);
    EXPECT_EQ(up.requests(), expected) << t.max_blocks;
    EXPECT_EQ(pool.pool_cached_blocks(2), 0u);
  }
}

TYPED_TEST(PmrPool, BlocksOfAChunkAreHandedOutHighestFirstAndReused) {
  TypeParam pool(&this->up);
  (void)pool.allocate(100, 8);                          // pool 3 (128): chunk of 1
  char* a = static_cast<char*>(pool.allocate(100, 8));  // chunk of 2: highest first
  char* b = static_cast<char*>(pool.allocate(100, 8));
  // The chunk of two has its blocks at offsets 16 and 144. The one at 144 goes out first, so b
  // lies 128 bytes below a.
  EXPECT_EQ(b, a - 128);
  char* chunk = static_cast<char*>(this->up.events().back().p);
  EXPECT_EQ(b, chunk + 16);
  EXPECT_EQ(this->up.events().back().bytes, 2u * 128 + 16);

  // A block given back is the next one handed out for any size of its pool.
  char* c = static_cast<char*>(pool.allocate(16, 8));
  pool.deallocate(c, 16, 8);
  EXPECT_EQ(pool.pool_cached_blocks(0), 1u);
  EXPECT_EQ(pool.allocate(1, 1), c);
  pool.deallocate(a, 100, 8);
  // Both 65 and 100 bytes belong to the 128-byte pool, so the block just returned as 100 bytes
  // serves a request for 65.
  EXPECT_EQ(pool.allocate(65, 8), a);
  const std::size_t requests = this->up.requests().size();
  pool.deallocate(a, 65, 8);
  pool.deallocate(b, 100, 8);
  EXPECT_EQ(this->up.requests().size(), requests);
  EXPECT_TRUE(this->up.releases().empty());  // pool blocks never go back one by one
}

TYPED_TEST(PmrPool, LargeBlocksGoStraightToUpstreamAndBackAtOnce) {
  TypeParam pool(&this->up);
  char* p = static_cast<char*>(pool.allocate(5000, 8));
  EXPECT_EQ(this->up.requests(), (sizes{216, 5024}));
  // A large block carries a 24-byte header in front, so upstream sees 5000 + 24. Deallocation has
  // to step back over it to return the original address.
  EXPECT_EQ(p, static_cast<char*>(this->up.events()[1].p) + 24);
  std::memset(p, 0x5A, 5000);
  pool.deallocate(p, 5000, 8);
  EXPECT_EQ(this->up.releases(), sizes{5024});
  EXPECT_EQ(this->up.events().back().p, this->up.events()[1].p);

  // Just above the largest pool block, with smaller options.
  TypeParam small(pmr::pool_options{0, 64}, &this->up);
  this->up.clear();
  void* q = small.allocate(65, 8);
  // A limit of 64 leaves three pools, hence an array of 3 * 24 bytes. 65 bytes already count as
  // large.
  EXPECT_EQ(this->up.requests(), (sizes{3 * 24, 65 + 24}));
  small.deallocate(q, 65, 8);
}

TYPED_TEST(PmrPool, LargeBlocksReleasedFromTheMiddleOfTheRing) {
  TypeParam pool(&this->up);
  std::vector<void*> blocks;
  // Each block has its own size, so the release log shows which one went back: 5002 bytes appear
  // as 5026.
  for (int i = 0; i < 5; ++i) blocks.push_back(pool.allocate(5000 + i, 8));
  // The order covers a middle block, then the oldest, then the newest. Each must be unlinked
  // without losing its neighbours, which the final release then finds.
  pool.deallocate(blocks[2], 5002, 8);
  pool.deallocate(blocks[0], 5000, 8);
  pool.deallocate(blocks[4], 5004, 8);
  EXPECT_EQ(this->up.releases(), (sizes{5026, 5024, 5028}));
  this->up.clear();
  pool.release();  // the two left, most recent first
  EXPECT_EQ(this->up.releases(), (sizes{5027, 5025}));
  EXPECT_EQ(this->up.mismatched_releases(), 0);
}

TYPED_TEST(PmrPool, ReleaseOrderAndStateAfterwards) {
  TypeParam pool(&this->up);
  (void)pool.allocate(8, 8);     // pool 0: chunk 32
  (void)pool.allocate(8, 8);     // pool 0: chunk 48
  (void)pool.allocate(5000, 8);  // large 5024
  (void)pool.allocate(200, 8);   // pool 4: chunk 272
  (void)pool.allocate(6000, 8);  // large 6024
  this->up.clear();
  // The pool array of 216 bytes is missing from the releases below because release keeps it for
  // later use. Growth starts over, so the next chunk again holds one block.
  pool.release();
  // Large blocks newest first, then the chunks of each pool in index order, newest first.
  EXPECT_EQ(this->up.releases(), (sizes{6024, 5024, 48, 32, 272}));
  for (std::size_t a : this->up.alignments()) EXPECT_EQ(a, 8u);
  EXPECT_EQ(pool.pool_count(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(pool.pool_next_blocks_per_chunk(i), 1u);
    EXPECT_EQ(pool.pool_cached_blocks(i), 0u);
  }
  this->up.clear();
  (void)pool.allocate(8, 8);  // no new pool array
  EXPECT_EQ(this->up.requests(), sizes{32});
}

TYPED_TEST(PmrPool, DestructionGivesThePoolArrayBackLast) {
  {
    TypeParam pool(&this->up);
    (void)pool.allocate(8, 8);
    (void)pool.allocate(5000, 8);
  }
  // Destruction follows the order of release, large blocks before chunks, and then adds the pool
  // array.
  EXPECT_EQ(this->up.releases(), (sizes{5024, 32, 216}));
  EXPECT_EQ(this->up.events().back().alignment, 8u);
  EXPECT_EQ(this->up.live_blocks(), 0u);
  EXPECT_EQ(this->up.mismatched_releases(), 0);

  recording_resource unused;
  {
    TypeParam pool(&unused);
    // Without an allocation there is no pool array, and both release and destruction must cope
    // with that.
    pool.release();
  }
  EXPECT_TRUE(unused.events().empty());
}

TYPED_TEST(PmrPool, OversizedRequestsThrowWithNothingChanged) {
  TypeParam pool(&this->up);
  (void)pool.allocate(8, 8);
  this->up.clear();
  // SIZE_MAX - 23 is the smallest size for which adding the 24-byte header wraps to 0. Unchecked,
  // upstream would be asked for nothing and the caller would get a block far too small.
  EXPECT_THROW((void)pool.allocate(SIZE_MAX - 23, 8), std::bad_alloc);
  EXPECT_THROW((void)pool.allocate(SIZE_MAX, 8), std::bad_alloc);
  EXPECT_TRUE(this->up.events().empty());
  (void)pool.allocate(8, 8);  // the pool goes on where it was: a chunk of two
  EXPECT_EQ(this->up.requests(), sizes{48});
}

TYPED_TEST(PmrPool, UpstreamFailuresLeaveTheStateAsItWas) {
  TypeParam pool(&this->up);
  // Creating the pool array.
  this->up.fail_next();
  EXPECT_THROW((void)pool.allocate(8, 8), upstream_failure);
  EXPECT_EQ(pool.pool_cached_blocks(0), 0u);
  (void)pool.allocate(8, 8);
  // The failed attempt is not among the requests; the array appears once, from the retry.
  EXPECT_EQ(this->up.requests(), (sizes{216, 32}));  // the array is obtained again

  // A refill: the pool keeps its free list and its growth.
  (void)pool.allocate(8, 8);  // chunk of 2, one cached
  EXPECT_EQ(pool.pool_cached_blocks(0), 1u);
  (void)pool.allocate(8, 8);  // takes the cached one
  this->up.fail_next();
  EXPECT_THROW((void)pool.allocate(8, 8), upstream_failure);
  // The count stays at 4 and is not doubled by the failed refill, so the retry asks for 4 * 16 +
  // 16 = 80 bytes.
  EXPECT_EQ(pool.pool_next_blocks_per_chunk(0), 4u);
  EXPECT_EQ(pool.pool_cached_blocks(0), 0u);
  (void)pool.allocate(8, 8);
  EXPECT_EQ(this->up.requests().back(), 4u * 16 + 16);

  // A large block: the ring is untouched, release gives back what was there.
  void* big = pool.allocate(5000, 8);
  this->up.fail_next();
  EXPECT_THROW((void)pool.allocate(7000, 8), upstream_failure);
  pool.deallocate(big, 5000, 8);
  this->up.clear();
  pool.release();
  // Only the three chunks are left: the 5000-byte block went back already, and the failed
  // 7000-byte one must not have been linked in.
  EXPECT_EQ(this->up.releases(), (sizes{80, 48, 32}));
  EXPECT_EQ(this->up.mismatched_releases(), 0);
}

// Blocks for alignments above 8 come from upstream one by one, padded so that the address
// satisfies the alignment; they go back at once and on release.
TYPED_TEST(PmrPool, StricterAlignmentsAreHonoured) {
  TypeParam pool(&this->up);
  struct row {
    std::size_t bytes, alignment;
  };
  const row table[] = {{8, 16}, {1, 32}, {100, 64}, {5000, 128}, {0, 16}, {3000, 4096}};
  std::vector<void*> blocks;
  for (const row& t : table) {
    void* p = pool.allocate(t.bytes, t.alignment);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % t.alignment, 0u) << t.alignment;
    std::memset(p, 0xC3, t.bytes);
    const auto& e = this->up.events().back();
    // For 100 bytes at alignment 64, upstream gives 100 + 24 + 64 = 188 bytes, aligned to 8 only.
    // The block then starts between 32 and 88 bytes in, so its end always fits. A zero-byte
    // request also gets a block of its own.
    EXPECT_EQ(e.bytes, t.bytes + 24 + t.alignment);
    EXPECT_EQ(e.alignment, 8u);
    EXPECT_GE(static_cast<char*>(p), static_cast<char*>(e.p) + 32);
    EXPECT_LE(static_cast<char*>(p) + t.bytes, static_cast<char*>(e.p) + e.bytes);
    blocks.push_back(p);
  }
  // Alignments up to 8 stay on the pools.
  const std::size_t before = this->up.requests().size();
  void* pooled = pool.allocate(8, 8);
  EXPECT_EQ(this->up.requests().size(), before + 1);  // a chunk
  pool.deallocate(pooled, 8, 8);

  pool.deallocate(blocks[2], 100, 64);
  EXPECT_EQ(this->up.releases(), sizes{100 + 24 + 64});
  EXPECT_THROW((void)pool.allocate(8, 24), std::bad_alloc);  // not a power of two
  // This is the smallest size for which adding 24 and 64 wraps to 0, so the padding has to be part
  // of the overflow check.
  EXPECT_THROW((void)pool.allocate(SIZE_MAX - 24 - 64 + 1, 64), std::bad_alloc);  // size wraps
  this->up.clear();
  pool.release();
  EXPECT_EQ(this->up.releases().size(), 6u);  // five aligned blocks and one chunk
  EXPECT_EQ(this->up.mismatched_releases(), 0);
}

TYPED_TEST(PmrPool, ExplicitNullUpstreamFailsCleanly) {
  {
    // The cast picks the constructor that takes an upstream. An explicit null is kept, not
    // replaced by the default resource, so allocations fail with bad_alloc, while release and
    // destruction have nothing to return.
    TypeParam pool(static_cast<pmr::memory_resource*>(nullptr));
    EXPECT_EQ(pool.upstream_resource(), nullptr);
    EXPECT_THROW((void)pool.allocate(8, 8), std::bad_alloc);
    EXPECT_THROW((void)pool.allocate(5000, 8), std::bad_alloc);
    EXPECT_EQ(pool.pool_count(), 9u);
    pool.release();
  }
  TypeParam with_options(pmr::pool_options{4, 64}, nullptr);
  EXPECT_THROW((void)with_options.allocate(1, 1), std::bad_alloc);
}

TYPED_TEST(PmrPool, ConstructorsWithoutUpstreamTakeTheDefault) {
  recording_resource fallback;
  // The default is read at construction, so it can be restored before the checks without affecting
  // a and b. Restoring it keeps later tests from using a resource that no longer exists.
  pmr::memory_resource* previous = pmr::set_default_resource(&fallback);
  TypeParam a;
  TypeParam b(pmr::pool_options{3, 0});
  pmr::set_default_resource(previous);
  EXPECT_EQ(a.upstream_resource(), &fallback);
  EXPECT_EQ(b.upstream_resource(), &fallback);
  EXPECT_EQ(b.options().max_blocks_per_chunk, 3u);
  EXPECT_TRUE(a.is_equal(a));
  EXPECT_FALSE(a.is_equal(b));
  EXPECT_FALSE(a.is_equal(fallback));
}

static bool holds_only(const unsigned char* p, std::size_t n, unsigned char v) {
  return std::all_of(p, p + n, [v](unsigned char c) { return c == v; });
}

TYPED_TEST(PmrPool, MixedSizesKeepTheirContents) {
  TypeParam pool(&this->up);
  struct held {
    unsigned char* p;
    std::size_t n;
    unsigned char v;
  };
  std::vector<held> live;
  std::set<unsigned char*> addresses;
  unsigned seed = 12345;
  for (int step = 0; step < 5000; ++step) {
    seed = seed * 1103515245u + 12345u;
    // About a third of the steps release a block, so the live set keeps growing and many blocks of
    // different ages coexist.
    if (!live.empty() && seed % 3 == 0) {
      // A copy is needed because h is still used while its element is erased from the vector.
      held h = live[(seed >> 8) % live.size()];
      ASSERT_TRUE(holds_only(h.p, h.n, h.v)) << "block contents changed";
      pool.deallocate(h.p, h.n, 8);
      addresses.erase(h.p);
      live.erase(std::find_if(live.begin(), live.end(), [&](const held& x) { return x.p == h.p; }));
    } else {
      // Sizes run from 1 to 6000, so both pooled and large blocks occur.
      const std::size_t n = 1 + (seed >> 4) % 6000;
      auto* p = static_cast<unsigned char*>(pool.allocate(n, 8));
      ASSERT_TRUE(addresses.insert(p).second) << "block handed out twice";
      const unsigned char v = static_cast<unsigned char>(step);
      std::memset(p, v, n);
      live.push_back({p, n, v});
    }
  }
  for (const held& h : live) ASSERT_TRUE(holds_only(h.p, h.n, h.v)) << "block contents changed";
}

}  // namespace

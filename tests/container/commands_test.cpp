// In-place commands on a fresh heap: forward growth into the top, the spare and free neighbours,
// backward growth by whole object steps, shrinking, vemalloc_grow, and the order in which a
// command tries its means.
#include <cstring>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;

class CommandTest : public HeapTest {
 protected:
  CommandTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  kelto_cont_command_ret_impl command(unsigned bits, std::size_t object_size, std::size_t limit,
                                      std::size_t preferred, void* reuse) {
    received = 12345;
    return heap.allocation_command(bits, object_size, limit, preferred, &received, reuse);
  }
  static void fill(void* m, std::size_t n, unsigned char v) { std::memset(m, v, n); }
  static bool holds(const void* m, std::size_t n, unsigned char v) {
    for (std::size_t i = 0; i < n; ++i)
      if (static_cast<const unsigned char*>(m)[i] != v) return false;
    return true;
  }

  std::size_t received = 0;
};

TEST(BackwardStep, UnitsAndStepsForEveryKindOfObjectSize) {
  // current is the block's usable size; whole = current down to a multiple of the object size.
  const struct {
    std::size_t s, current, wanted, unit, need;
  } cases[] = {
      {1, 104, 170, 16, 80},     // power of two up to 16: unit 16
      {2, 104, 170, 16, 80},     //
      {16, 104, 176, 16, 80},    //
      {32, 104, 192, 32, 96},    // power of two above 16: unit = s
      {64, 104, 192, 64, 128},   // whole = 64: gap 128
      {48, 104, 192, 48, 96},    // multiple of 16: the gap itself
      {24, 104, 168, 48, 96},    // multiple of 8 only: gap 72 + 24
      {24, 104, 192, 48, 96},    // gap 96 is already a multiple of 16
      {40, 104, 200, 80, 160},   // multiple of 8 only: whole 80, gap 120 + 40
      {12, 104, 168, 48, 96},    // multiple of 4, s mod 16 = 12: gap 72, k = 2, + 2*12
      {20, 104, 160, 80, 80},    // multiple of 4, s mod 16 = 4: gap 60, k = 3, + (4-3)*20
      {20, 104, 180, 80, 80},    // gap 80, k = 0
      {3, 104, 171, 48, 96},     // odd: lcm(3, 16) = 48, gap 69 up to 96
      {5, 104, 175, 80, 80},     // lcm(5, 16) = 80
      {17, 104, 187, 272, 272},  // lcm(17, 16) = 272
      {6, 104, 174, 48, 96},     // even, not a multiple of 4: lcm 48, gap 72 up to 96
      // Object sizes whose step is a multiple of lcm(s, 16) reach any wanted size, whole
      // objects or not.
      {3, 104, 170, 48, 96},     // whole 102, gap 68 up to 96
      {3, 104, 200, 48, 144},    // gap 98 up to 144
      {6, 104, 170, 48, 96},     // whole 102, gap 68 up to 96
      {17, 104, 200, 272, 272},  //
  };
  for (const auto& c : cases) {
    std::size_t unit = 0, need = 0;
    ASSERT_TRUE(detail::backward_step(c.s, c.current, c.wanted, unit, need)) << c.s;
    const std::size_t whole = c.current - c.current % c.s;
    EXPECT_EQ(unit, c.unit) << c.s;
    EXPECT_EQ(need % 16, 0u) << c.s;
    EXPECT_EQ(need % c.s, 0u) << c.s;
    EXPECT_GE(whole + need, c.wanted) << c.s;
    EXPECT_EQ(need, c.need) << c.s;
  }
}

TEST(BackwardStep, UsageErrorsDoNotGoAhead) {
  const struct {
    std::size_t s, current, wanted;
  } cases[] = {
      {0, 104, 170},                    // no objects at all
      {32, 104, 170},                   // power of two, wanted not a multiple
      {24, 104, 170},                   // the 98-byte step: multiple of 8 only
      {48, 104, 200},                   // multiple of 16
      {12, 104, 170},                   // multiple of 4 only
      {20, 104, 170},                   //
      {16, 104, 170},                   // power of two up to 16
      {1, 104, detail::request_limit},  // impossible size
      {(std::size_t{1} << 62) + 1, 104, (std::size_t{1} << 62) + 1},  // the unit overflows
      {(std::size_t{1} << 62) + 4, 104, (std::size_t{1} << 62) + 4},  //
  };
  for (const auto& c : cases) {
    std::size_t unit = 0, need = 0;
    EXPECT_FALSE(detail::backward_step(c.s, c.current, c.wanted, unit, need))
        << c.s << " " << c.wanted;
  }
}

TEST_F(CommandTest, PreferredBelowLimitFailsAtOnce) {
  void* a = heap.malloc(100);
  const auto r = command(CMD_NEW_BLOCK | CMD_GROW_FORWARD, 1, 200, 100, a);
  EXPECT_EQ(r.block, nullptr);
  EXPECT_EQ(r.in_place, 0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(heap.in_use(), 112u);
}

TEST_F(CommandTest, GrowthThatAlreadyFitsReturnsTheBlockUnchanged) {
  void* a = heap.malloc(100);
  heap.malloc(40);
  const auto r = command(CMD_GROW_FORWARD, 1, 104, 5000, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(r.in_place, 1);
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(chunk_at(a)->size(), 112u);
  expect_consistent();
}

TEST_F(CommandTest, ForwardIntoTheTop) {
  void* a = heap.malloc(100);
  fill(a, 100, 0x5A);
  const std::size_t total = 112 + look().top_size;
  // Preferred reachable: exactly its chunk.
  auto r = command(CMD_GROW_FORWARD, 1, 200, 1000, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(r.in_place, 1);
  EXPECT_EQ(received, pad_request(1000) - 8);
  EXPECT_EQ(heap.in_use(), pad_request(1000));
  EXPECT_EQ(look().top, chunk_at(a)->plus(pad_request(1000)));
  EXPECT_TRUE(holds(a, 100, 0x5A));
  expect_consistent();
  // Preferred beyond the top: everything but 16 bytes of top.
  r = command(CMD_GROW_FORWARD, 1, 2000, 1u << 20, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(chunk_at(a)->size(), total - 16);
  EXPECT_EQ(look().top_size, 16u);
  EXPECT_EQ(received, total - 16 - 8);
  EXPECT_EQ(heap.in_use(), total - 16);
  expect_consistent();
  // Limit beyond the top: fails and changes nothing.
  const detail::chunk* top = look().top;
  r = command(CMD_GROW_FORWARD, 1, total, total, a);
  EXPECT_EQ(r.block, nullptr);
  EXPECT_EQ(received, total - 16 - 8);  // the usable size of the block that was tried
  EXPECT_EQ(look().top, top);
  EXPECT_EQ(look().top_size, 16u);
  expect_consistent();
  heap.free(a);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

TEST_F(CommandTest, ForwardIntoTheSpare) {
  void* a = heap.malloc(232);  // 240
  void* guard = heap.malloc(40);
  heap.free(a);
  void* m = heap.malloc(40);  // 48 at a; the spare is the other 192 bytes
  ASSERT_EQ(m, a);
  ASSERT_EQ(look().spare_size, 192u);
  fill(m, 40, 1);
  // Part of the spare: it moves up and shrinks.
  auto r = command(CMD_GROW_FORWARD, 1, 100, 100, m);
  EXPECT_EQ(r.block, m);
  EXPECT_EQ(chunk_at(m)->size(), 112u);
  EXPECT_EQ(look().spare, chunk_at(m)->plus(112));
  EXPECT_EQ(look().spare_size, 128u);
  EXPECT_EQ(heap.in_use(), 112u + 48);
  expect_consistent();
  // A remainder below 32 bytes: the block takes the whole spare.
  r = command(CMD_GROW_FORWARD, 1, 200, 220, m);
  EXPECT_EQ(r.block, m);
  EXPECT_EQ(chunk_at(m)->size(), 240u);
  EXPECT_EQ(look().spare, nullptr);
  EXPECT_EQ(look().spare_size, 0u);
  EXPECT_EQ(received, 232u);
  EXPECT_TRUE(holds(m, 40, 1));
  expect_consistent();
  heap.free(m);
  heap.free(guard);
  expect_consistent();
}

TEST_F(CommandTest, ForwardIntoAFreeNeighbour) {
  void* a = heap.malloc(100);  // 112
  void* b = heap.malloc(300);  // 320
  void* guard = heap.malloc(40);
  heap.free(b);
  // Part of the neighbour: the rest (432 - 208 = 224) goes to a small bin.
  auto r = command(CMD_GROW_FORWARD, 1, 150, 200, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(chunk_at(a)->size(), 208u);
  EXPECT_EQ(look().tree_map, 0u);
  EXPECT_EQ(look().small_map, 1u << (224 / 8));
  EXPECT_EQ(heap.in_use(), 208u + 48);
  expect_consistent();
  // Nearly all of it: the block takes everything.
  r = command(CMD_GROW_FORWARD, 1, 400, 420, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(chunk_at(a)->size(), 432u);
  EXPECT_EQ(look().small_map, 0u);
  expect_consistent();
  heap.free(a);
  heap.free(guard);
  expect_consistent();
}

TEST_F(CommandTest, ForwardBlockedByABlockInUseFallsBackToANewBlock) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  auto r = command(CMD_GROW_FORWARD, 1, 200, 200, a);
  EXPECT_EQ(r.block, nullptr);
  EXPECT_EQ(received, 104u);
  r = command(CMD_GROW_FORWARD | CMD_NEW_BLOCK, 1, 200, 300, a);
  ASSERT_NE(r.block, nullptr);
  EXPECT_NE(r.block, a);
  EXPECT_EQ(r.in_place, 0);
  EXPECT_EQ(received, pad_request(300) - 8);
  EXPECT_EQ(heap.in_use(), 224u + pad_request(300));
  heap.free(r.block);
  heap.free(a);
  heap.free(b);
  expect_consistent();
}

// Backward growth: a free predecessor of `prev_request` bytes, the block (100 bytes, usable 104)
// and a guard after it; the command asks for `wanted` bytes of `object_size` objects.
struct backward_case {
  std::size_t object_size, prev_request, wanted;
  bool grows;
  std::size_t need;  // bytes the block starts earlier (the whole predecessor when taken whole)
};

class BackwardTest : public CommandTest, public ::testing::WithParamInterface<backward_case> {};

TEST_P(BackwardTest, GrowsByWholeStepsOrNotAtAll) {
  const backward_case c = GetParam();
  void* p = heap.malloc(c.prev_request);
  void* b = heap.malloc(100);
  void* guard = heap.malloc(40);
  heap.free(p);
  fill(b, 104, 0xC3);
  const std::size_t ps = chunk_at(p)->size();
  const std::uint64_t in_use = heap.in_use();
  const auto r = command(CMD_GROW_BACKWARD, c.object_size, c.wanted, c.wanted, b);
  if (!c.grows) {
    EXPECT_EQ(r.block, nullptr);
    EXPECT_EQ(received, 104u);
    EXPECT_EQ(heap.in_use(), in_use);
    EXPECT_EQ(chunk_at(p)->size(), ps);
    EXPECT_TRUE(chunk_at(p)->is_free());
  } else {
    ASSERT_NE(r.block, nullptr);
    EXPECT_EQ(r.in_place, 1);
    EXPECT_EQ(address(b) - address(r.block), c.need);
    EXPECT_EQ(address(r.block) % 16, 0u);
    EXPECT_EQ(received, 104 + c.need);
    EXPECT_GE(received, c.wanted);
    EXPECT_EQ(chunk_at(r.block)->size(), 112 + c.need);
    EXPECT_EQ(heap.in_use(), in_use + c.need);
    EXPECT_TRUE(holds(b, 104, 0xC3));  // the heap moved nothing
    if (c.need < ps) {
      EXPECT_TRUE(chunk_at(p)->is_free());
      EXPECT_EQ(chunk_at(p)->size(), ps - c.need);
    }
    std::memmove(r.block, b, 104);
    EXPECT_TRUE(holds(r.block, 104, 0xC3));
    heap.free(r.block);
  }
  expect_consistent();
  heap.free(guard);
  if (!c.grows) heap.free(b);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BackwardTest,
    ::testing::Values(
        // Split predecessor (512 bytes).
        backward_case{1, 500, 170, true, 80}, backward_case{12, 500, 168, true, 96},
        backward_case{24, 500, 168, true, 96}, backward_case{32, 500, 192, true, 96},
        backward_case{48, 500, 192, true, 96}, backward_case{3, 500, 171, true, 96},
        backward_case{5, 500, 175, true, 80},
        // Whole predecessor: 96 bytes < need 80 + 32, a multiple of the unit 16.
        backward_case{1, 80, 170, true, 96},
        // Whole predecessor of 112 bytes that is no multiple of the unit 48: no growth.
        backward_case{24, 100, 168, false, 0},
        // Predecessor too small.
        backward_case{1, 40, 200, false, 0},
        // Usage errors: no object size, wanted sizes that are not whole objects.
        backward_case{0, 500, 170, false, 0}, backward_case{32, 500, 170, false, 0},
        backward_case{24, 500, 170, false, 0}, backward_case{48, 500, 200, false, 0},
        backward_case{12, 500, 170, false, 0},
        // An object size whose steps are whole multiples of 48 grows to a wanted size that is
        // not a whole number of objects.
        backward_case{3, 500, 200, true, 144}));

TEST_F(CommandTest, BackwardIntoTheSpare) {
  void* a = heap.malloc(232);  // 240
  void* b = heap.malloc(100);
  void* guard = heap.malloc(40);
  heap.free(a);
  void* x = heap.malloc(40);  // splits a: the spare (192) lies right before b
  heap.free(x);               // joins the spare: 240 bytes at a
  ASSERT_EQ(look().spare, chunk_at(a));
  ASSERT_EQ(look().spare_size, 240u);
  const auto r = command(CMD_GROW_BACKWARD, 1, 170, 170, b);
  ASSERT_NE(r.block, nullptr);
  EXPECT_EQ(address(b) - address(r.block), 80u);
  EXPECT_EQ(look().spare, chunk_at(a));
  EXPECT_EQ(look().spare_size, 160u);
  expect_consistent();
  // Usable 184, whole 176; 320 bytes need 144, which would leave 16 bytes: take the spare whole.
  const auto whole = command(CMD_GROW_BACKWARD, 16, 320, 320, r.block);
  ASSERT_NE(whole.block, nullptr);
  EXPECT_EQ(whole.block, a);
  EXPECT_EQ(look().spare, nullptr);
  EXPECT_EQ(look().spare_size, 0u);
  EXPECT_EQ(chunk_at(a)->size(), 240u + 112);
  expect_consistent();
  heap.free(a);
  heap.free(guard);
  expect_consistent();
}

TEST_F(CommandTest, DirectlyMappedBlocksNeverGrowBackwards) {
  heap.malloc(100);  // the heap needs a segment before it maps blocks directly
  void* d = heap.memalign(300000, 4096);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(chunk_at(d)->is_direct());
  // Its prev_size is the offset inside the mapping (4096 - 16 here), not a free predecessor.
  ASSERT_GE(chunk_at(d)->prev_size, 160u);
  const std::size_t usable = chunk_at(d)->size() - 16;
  const auto r = command(CMD_GROW_BACKWARD | CMD_GROW_FORWARD, 1, usable + 100, usable + 100, d);
  EXPECT_EQ(r.block, nullptr);
  EXPECT_EQ(received, usable);
  const std::size_t footprint = heap.current_footprint();
  heap.free(d);
  EXPECT_LT(heap.current_footprint(), footprint);
  expect_consistent();
}

TEST_F(CommandTest, OrderOfMeansInOneCommand) {
  // A free predecessor of 4016 bytes, the block (1008), a guard; the top is nearly used up and
  // the system gives nothing. Preferred 10000 cannot be reached in place or as a new block;
  // limit 5008 cannot be a new block (the predecessor is too small for it) but is reached
  // backwards with the predecessor taken whole.
  void* p = heap.malloc(4008);
  void* b = heap.malloc(1000);
  heap.malloc(40);
  heap.free(p);
  void* filler = heap.malloc(look().top_size - 1000);
  ASSERT_NE(filler, nullptr);
  fake::memory().failing_allocations = 100;
  auto r = command(CMD_NEW_BLOCK | CMD_GROW_FORWARD | CMD_GROW_BACKWARD, 16, 5008, 10000, b);
  ASSERT_EQ(r.block, p);
  EXPECT_EQ(r.in_place, 1);
  EXPECT_EQ(received, 1000u + 4016);
  expect_consistent();
  fake::memory().failing_allocations = 0;
  // With room for a new block it wins over the backward growth by limit.
  heap.free(filler);
  void* c = heap.malloc(1000);
  void* q = heap.malloc(4008);
  (void)q;
  void* d = heap.malloc(1000);
  heap.malloc(40);
  heap.free(q);
  (void)c;
  r = command(CMD_NEW_BLOCK | CMD_GROW_FORWARD | CMD_GROW_BACKWARD, 16, 5008, 10000, d);
  ASSERT_NE(r.block, nullptr);
  EXPECT_EQ(r.in_place, 0);
  EXPECT_EQ(received, pad_request(10000) - 8);
  // The backward growth to preferred is tried first: a predecessor large enough for it wins.
  EXPECT_EQ(heap.malloc(4008), q);  // nothing free is left before the top
  void* e = heap.malloc(20000);
  void* f = heap.malloc(1000);
  heap.malloc(40);
  heap.free(e);
  r = command(CMD_NEW_BLOCK | CMD_GROW_BACKWARD, 16, 5008, 10000, f);
  EXPECT_EQ(r.in_place, 1);
  EXPECT_EQ(address(f) - address(r.block), 10000u - 992);
  expect_consistent();
}

struct shrink_case {
  std::size_t request, minimum, maximum;
  int result;
  std::size_t received;
};

class ShrinkTest : public CommandTest, public ::testing::WithParamInterface<shrink_case> {};

TEST_P(ShrinkTest, ProbeReportsAndCommitCuts) {
  const shrink_case c = GetParam();
  void* a = heap.malloc(c.request);
  heap.malloc(40);
  const std::size_t size = chunk_at(a)->size();
  const std::uint64_t in_use = heap.in_use();
  std::size_t got = 7;
  EXPECT_EQ(heap.shrink(a, c.minimum, c.maximum, &got, 0), c.result);
  EXPECT_EQ(got, c.received);
  EXPECT_EQ(chunk_at(a)->size(), size);
  EXPECT_EQ(heap.in_use(), in_use);
  got = 7;
  EXPECT_EQ(heap.shrink(a, c.minimum, c.maximum, &got, 1), c.result);
  EXPECT_EQ(got, c.received);
  if (c.result) {
    EXPECT_EQ(chunk_at(a)->size(), c.received + 8);
    EXPECT_EQ(heap.in_use(), in_use - (size - c.received - 8));
    EXPECT_TRUE(next_chunk(a)->is_free());
  } else {
    EXPECT_EQ(chunk_at(a)->size(), size);
    EXPECT_EQ(heap.in_use(), in_use);
  }
  expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShrinkTest,
    ::testing::Values(shrink_case{248, 100, 200, 1, 104},  // a 256-byte chunk down to 112
                      shrink_case{248, 100, 50, 0, 248},   // minimum above maximum
                      shrink_case{248, 0, 100, 1, 24},     // minimum raised to 23
                      shrink_case{248, 0, 10, 0, 248},     // ... and then above maximum
                      shrink_case{248, 230, 300, 0, 248},  // 16 bytes left: too little
                      shrink_case{248, 300, 400, 0, 248},  // larger than the block
                      shrink_case{248, detail::request_limit, detail::request_limit, 0, 248},
                      shrink_case{248, 100, detail::request_limit, 0, 248}));

TEST_F(CommandTest, ShrinkCommandsAndDirectBlocks) {
  void* a = heap.malloc(248);
  void* before_top = heap.malloc(1000);
  auto r = command(CMD_SHRINK_PROBE | CMD_NEW_BLOCK, 1, 200, 100, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(r.in_place, 0);
  EXPECT_EQ(received, 104u);
  EXPECT_EQ(chunk_at(a)->size(), 256u);
  r = command(CMD_SHRINK, 1, 200, 100, a);
  EXPECT_EQ(r.block, a);
  EXPECT_EQ(chunk_at(a)->size(), 112u);
  r = command(CMD_SHRINK, 1, 50, 100, a);  // preferred above limit: rejected
  EXPECT_EQ(r.block, nullptr);
  EXPECT_EQ(received, 104u);
  // The cut-off part of the block before the top joins the top.
  const std::size_t top = look().top_size;
  EXPECT_EQ(heap.shrink(before_top, 100, 100, &received, 1), 1);
  EXPECT_EQ(look().top_size, top + 1008 - 112);
  EXPECT_EQ(look().top, chunk_at(before_top)->plus(112));
  void* d = heap.malloc(300000);
  ASSERT_TRUE(chunk_at(d)->is_direct());
  EXPECT_EQ(heap.shrink(d, 100, 200, &received, 1), 0);
  EXPECT_EQ(received, chunk_at(d)->size() - 16);
  expect_consistent(chunk_at(d)->size());
}

TEST_F(CommandTest, GrowWithMaximumBelowMinimumFailsAndChangesNothing) {
  void* a = heap.malloc(248);  // 256
  heap.malloc(40);
  std::size_t got = 7;
  EXPECT_EQ(heap.grow(a, 200, 50, &got), 0);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(chunk_at(a)->size(), 256u);
  EXPECT_EQ(heap.in_use(), 256u + 48);
  expect_consistent();
}

TEST_F(CommandTest, GrowCutsDownForwardsOrFails) {
  const struct {
    std::size_t minimum, maximum;
    int result;
    std::size_t chunk;
  } cases[] = {
      {100, 240, 1, 256},  // fits: unchanged
      {10, 100, 1, 112},   // cut down to pad(maximum)
      {300, 600, 1, 608},  // into the free neighbour
      {100000, 200000, 0, 608},
      {detail::request_limit, detail::request_limit, 0, 608},
      {700, ~std::size_t{0}, 1, 0},  // maximum beyond any size: everything up to the guard
  };
  void* a = heap.malloc(248);
  void* b = heap.malloc(2000);
  void* guard = heap.malloc(40);
  heap.free(b);
  const std::size_t span = 256 + pad_request(2000);
  for (const auto& c : cases) {
    const std::size_t old = chunk_at(a)->size();
    const std::uint64_t in_use = heap.in_use();
    std::size_t got = 7;
    EXPECT_EQ(heap.grow(a, c.minimum, c.maximum, &got), c.result) << c.minimum;
    const std::size_t expect = c.chunk ? c.chunk : span;
    EXPECT_EQ(chunk_at(a)->size(), expect) << c.minimum;
    EXPECT_EQ(got, c.result ? expect - 8 : 7u) << c.minimum;
    EXPECT_EQ(heap.in_use(), in_use + expect - old) << c.minimum;
    expect_consistent();
  }
  heap.free(a);
  heap.free(guard);
  expect_consistent();
}

TEST_F(CommandTest, AllocIsACommandForANewBlock) {
  void* a = heap.allocation_command(CMD_NEW_BLOCK, 1, 100, 1000, &received, nullptr).block;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(received, pad_request(1000) - 8);
  fake::memory().failing_allocations = 100;
  // Preferred cannot be had (the segment is too small and the system gives nothing): limit.
  void* b = heap.allocation_command(CMD_NEW_BLOCK, 1, 100, 1u << 20, &received, nullptr).block;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(received, pad_request(100) - 8);
  // Without a means in the command nothing happens.
  const auto none = command(0x30, 1, 100, 100, a);
  EXPECT_EQ(none.block, nullptr);
  EXPECT_EQ(received, 0u);
  expect_consistent();
}

// Pointers that are not live blocks reaching a validating command end the process.
TEST_F(CommandTest, DeadBlocksEndTheProcess) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  heap.malloc(40);
  heap.free(a);
  EXPECT_EXIT(command(CMD_GROW_FORWARD, 1, 500, 500, a), aborted, "");
  EXPECT_EXIT(command(CMD_GROW_FORWARD, 1, 50, 50, a), aborted, "");  // even when it "fits"
  EXPECT_EXIT(command(CMD_SHRINK, 1, 100, 50, a), aborted, "");
  EXPECT_EXIT(command(CMD_SHRINK_PROBE, 1, 100, 50, nullptr), aborted, "");
  EXPECT_EXIT(heap.shrink(a, 50, 100, &received, 1), aborted, "");
  EXPECT_EXIT(heap.grow(a, 50, 500, &received), aborted, "");
  EXPECT_EXIT(heap.grow(look().lowest_address - 4096, 50, 500, &received), aborted, "");
  EXPECT_EXIT(command(CMD_GROW_BACKWARD, 1, 500, 500, look().lowest_address - 4096), aborted, "");
  heap.free(b);
}

TEST_F(CommandTest, NoLiveBlockBeforeTheFirstSegment) {
  alignas(16) static char storage[64];
  EXPECT_EXIT(heap.grow(storage + 32, 10, 20, &received), aborted, "");
}

}  // namespace
}  // namespace kelto::container::test

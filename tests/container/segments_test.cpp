// System memory on a fresh heap: segment growth above, below and apart, direct mappings and the
// heap's record of them, failing system calls, trims and the release of wholly free segments, on
// a system that releases only whole mappings (Windows) and on one that releases any range (Linux).
#include <vector>

#include "heap_fixture.hpp"
#include "platform/memory.hpp"

namespace kelto::container::test {
namespace {

constexpr std::size_t unit = 0x10000;
constexpr std::size_t mib = std::size_t{1} << 20;

class SegmentTest : public HeapTest {
 protected:
  char* arena = fake::memory().arena();
  // Starts the heap with a 64 KiB segment at arena + offset and one 112-byte block in it.
  void* start_at(std::size_t offset) {
    fake::memory().placements.push_back(arena + offset);
    void* m = heap.malloc(100);
    EXPECT_EQ(chunk_at(m), reinterpret_cast<chunk*>(arena + offset));
    return m;
  }
};

TEST_F(SegmentTest, GrowthRightAfterTheTopSegmentExtendsIt) {
  void* first = start_at(4 * unit);
  fake::memory().placements.push_back(arena + 5 * unit);
  void* m = heap.malloc(100000);  // 100016-byte chunk: 131072 more bytes, adjacent above
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(chunk_at(m), chunk_at(first)->plus(112));
  EXPECT_EQ(look().segments.base, arena + 4 * unit);
  EXPECT_EQ(look().segments.size, 3 * unit);
  EXPECT_EQ(look().segments.next, nullptr);
  EXPECT_EQ(look().top_size, 3 * unit - 80 - 112 - 100016);
  EXPECT_EQ(heap.current_footprint(), 3 * unit);
  EXPECT_EQ(look().trim_check, 0x200000u);
  expect_consistent();
}

TEST_F(SegmentTest, GrowthRightBeforeASegmentMergesBelowIt) {
  // The old segment's first chunk in use, or the top (after the block was freed).
  for (bool free_first : {false, true}) {
    SCOPED_TRACE(free_first);
    fake::memory().reset();
    detail::heap fresh;
    void* first = nullptr;
    fake::memory().placements.push_back(arena + 8 * unit);
    first = fresh.malloc(100);
    if (free_first) fresh.free(first);
    fake::memory().placements.push_back(arena + 6 * unit);
    void* m = fresh.malloc(100000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(chunk_at(m), reinterpret_cast<chunk*>(arena + 6 * unit));
    EXPECT_EQ(chunk_at(m)->size(), 100016u);
    EXPECT_EQ(detail::heap_inspector::snapshot(fresh).segments.base, arena + 6 * unit);
    EXPECT_EQ(detail::heap_inspector::snapshot(fresh).segments.size, 3 * unit);
    EXPECT_EQ(detail::heap_inspector::snapshot(fresh).segments.next, nullptr);
    EXPECT_EQ(detail::heap_inspector::snapshot(fresh).lowest_address, arena + 6 * unit);
    chunk* q = chunk_at(m)->plus(100016);
    if (free_first) {
      EXPECT_EQ(detail::heap_inspector::snapshot(fresh).top, q);
      EXPECT_EQ(detail::heap_inspector::snapshot(fresh).top_size, 3 * unit - 80 - 100016);
    } else {
      EXPECT_TRUE(q->is_free());
      EXPECT_EQ(q->size(), 2 * unit - 100016);
      EXPECT_FALSE(chunk_at(first)->prev_in_use());
    }
    const detail::check_result r = fresh.check(0);
    EXPECT_TRUE(r) << r.problem;
    fresh.free(m);
    if (!free_first) fresh.free(first);
    EXPECT_EQ(detail::heap_inspector::snapshot(fresh).top,
              reinterpret_cast<chunk*>(arena + 6 * unit));
    EXPECT_TRUE(fresh.check(0));
  }
}

TEST_F(SegmentTest, GrowthApartAttachesANewSegmentAndRetiresTheOldTail) {
  void* first = start_at(4 * unit);
  fake::memory().placements.push_back(arena + 10 * unit);
  void* m = heap.malloc(100000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(chunk_at(m), reinterpret_cast<chunk*>(arena + 10 * unit));
  EXPECT_EQ(look().segments.base, arena + 10 * unit);
  ASSERT_NE(look().segments.next, nullptr);
  EXPECT_EQ(look().segments.next->base, arena + 4 * unit);
  EXPECT_EQ(look().segments.next->size, unit);
  EXPECT_EQ(look().segments.next->next, nullptr);
  // The old tail: the record chunk 80 bytes before the end, then END_MARKER words.
  char* old_end = arena + 5 * unit;
  chunk* record = reinterpret_cast<chunk*>(old_end - 80);
  EXPECT_EQ(static_cast<void*>(look().segments.next), record->block());
  EXPECT_EQ(record->size_flags, 48u | detail::used);  // the old top before it is free
  for (char* w = old_end - 24; w < old_end; w += 8)
    EXPECT_EQ(*reinterpret_cast<std::size_t*>(w), 11u);
  // The old top became a free chunk in a tree bin.
  chunk* old_top = chunk_at(first)->plus(112);
  EXPECT_TRUE(old_top->is_free());
  EXPECT_EQ(old_top->size(), unit - 80 - 112);
  EXPECT_EQ(heap.current_footprint(), 3 * unit);
  expect_consistent();
}

TEST_F(SegmentTest, FirstLargeAllocationMakesASegmentLaterOnesAreMappedDirectly) {
  void* a = heap.malloc(mib);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(fake::memory().allocations.size(), 1u);
  EXPECT_EQ(fake::memory().allocations[0].options, unsigned{platform::map_aligned});
  EXPECT_EQ(fake::memory().allocations[0].size, mib + unit);  // 1 MiB + 16 + 96, in whole units
  EXPECT_FALSE(chunk_at(a)->is_direct());
  const std::size_t before = heap.current_footprint();
  void* b = heap.malloc(mib);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(fake::memory().allocations.size(), 2u);
  EXPECT_EQ(fake::memory().allocations[1].options, unsigned{platform::map_high});
  EXPECT_EQ(fake::memory().allocations[1].size, mib + unit);
  EXPECT_TRUE(chunk_at(b)->is_direct());
  EXPECT_EQ(heap.current_footprint() - before, mib + unit);
  EXPECT_EQ(chunk_at(b)->size(), mib + unit - 32);
  EXPECT_EQ(chunk_at(b)->size() - 16, mib + unit - 48);
  EXPECT_EQ(heap.in_use(), chunk_at(a)->size() + chunk_at(b)->size());
  expect_consistent(chunk_at(b)->size());
  heap.free(b);
  EXPECT_EQ(heap.current_footprint(), before);
  ASSERT_EQ(fake::memory().releases.size(), 1u);
  EXPECT_EQ(fake::memory().releases[0].address, fake::memory().allocations[1].address);
  EXPECT_EQ(look().peak_footprint, before + mib + unit);
  expect_consistent();
}

TEST_F(SegmentTest, FailingSystemAllocationFailsTheRequestAndChangesNothing) {
  fake::memory().failing_allocations = 1;
  EXPECT_EQ(heap.malloc(100), nullptr);
  EXPECT_EQ(look().top, nullptr);
  EXPECT_EQ(heap.current_footprint(), 0u);
  expect_consistent();
  void* a = heap.malloc(100);
  ASSERT_NE(a, nullptr);
  const std::size_t footprint = heap.current_footprint();
  // Neither a new segment nor a direct mapping can be had (a failed direct mapping falls back to
  // a segment).
  fake::memory().failing_allocations = 3;
  EXPECT_EQ(heap.malloc(100000), nullptr);
  EXPECT_EQ(heap.malloc(mib), nullptr);
  EXPECT_EQ(heap.current_footprint(), footprint);
  EXPECT_EQ(heap.in_use(), 112u);
  expect_consistent();
}

TEST_F(SegmentTest, FailingReleaseOfADirectMappingKeepsItCounted) {
  heap.free(heap.malloc(100));
  void* big = heap.malloc(mib);
  ASSERT_TRUE(chunk_at(big)->is_direct());
  const std::size_t footprint = heap.current_footprint();
  fake::memory().failing_releases = true;
  heap.free(big);
  EXPECT_EQ(heap.current_footprint(), footprint);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

TEST_F(SegmentTest, TrimOfASingleMappingTopSegmentReleasesNothingWhereOnlyWholeMappingsGoBack) {
  void* a = heap.malloc(3 * mib);  // one segment, one system mapping
  const std::size_t footprint = heap.current_footprint();
  heap.free(a);  // the top exceeds trim_check: a trim is attempted and cannot release anything
  EXPECT_GT(fake::memory().query_calls, 0u);
  EXPECT_TRUE(fake::memory().releases.empty());
  EXPECT_EQ(heap.current_footprint(), footprint);
  EXPECT_EQ(look().trim_check, ~std::uint64_t{0});  // automatic trims stop ...
  EXPECT_EQ(heap.trim(0), 0);
  const std::uint64_t queries = fake::memory().query_calls;
  void* b = heap.malloc(100);
  heap.free(b);  // ... so freeing into the top asks the system nothing
  EXPECT_EQ(fake::memory().query_calls, queries);
  // Growth resets trim_check (a segment, not a direct mapping, for this request).
  detail::heap_inspector::allow_direct_maps(heap, false);
  void* c = heap.malloc(5 * mib);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(look().segments.next, nullptr);
  EXPECT_EQ(look().trim_check, 0x200000u);
  heap.free(c);
  expect_consistent();
}

// Where any range goes back, the top's free end does, in whole units, however the segment was
// mapped; the system is never asked about mappings.
TEST_F(SegmentTest, TrimOfASingleMappingTopSegmentReleasesItsFreeEndWhereAnyRangeGoesBack) {
  fake::memory().releases_only_whole_mappings = false;
  void* a = heap.malloc(3 * mib);
  const std::size_t footprint = heap.current_footprint();
  ASSERT_EQ(footprint, 3 * mib + unit);
  heap.free(a);  // the top exceeds trim_check: the automatic trim gives all but a unit back
  ASSERT_EQ(fake::memory().releases.size(), 1u);
  EXPECT_EQ(fake::memory().releases[0].address, look().segments.base + unit);
  EXPECT_EQ(fake::memory().releases[0].size, 3 * mib);
  EXPECT_EQ(fake::memory().query_calls, 0u);
  EXPECT_EQ(look().segments.size, unit);
  EXPECT_EQ(heap.current_footprint(), unit);
  EXPECT_EQ(fake::memory().live_bytes(), unit);
  EXPECT_EQ(look().trim_check, 0x200000u);
  EXPECT_EQ(heap.trim(0), 0);  // nothing whole is left above the pad
  // The segment grows again right after what is left of it.
  fake::memory().placements.push_back(look().segments.base + unit);
  void* b = heap.malloc(100000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(look().segments.next, nullptr);
  EXPECT_EQ(look().segments.size, 3 * unit);
  heap.free(b);
  expect_consistent();
}

TEST_F(SegmentTest, TrimReleasesTheTopWhenItsEndIsAWholeMapping) {
  for (bool whole_only : {true, false}) {
    SCOPED_TRACE(whole_only);
    fake::memory().reset();
    fake::memory().releases_only_whole_mappings = whole_only;
    detail::heap h;
    fake::memory().placements = {arena + 4 * unit, arena + 5 * unit};
    h.malloc(100);
    void* m = h.malloc(100000);  // the segment now spans two mappings: 1 unit and 2 units
    ASSERT_EQ(detail::heap_inspector::snapshot(h).segments.size, 3 * unit);
    h.free(m);
    EXPECT_EQ(h.trim(0), 1);
    ASSERT_EQ(fake::memory().releases.size(), 1u);
    EXPECT_EQ(fake::memory().releases[0].address, arena + 5 * unit);
    EXPECT_EQ(fake::memory().releases[0].size, 2 * unit);
    EXPECT_EQ(detail::heap_inspector::snapshot(h).segments.size, unit);
    EXPECT_EQ(h.current_footprint(), unit);
    EXPECT_EQ(detail::heap_inspector::snapshot(h).top_size, unit - 80 - 112);
    EXPECT_TRUE(h.check(0));
  }
}

// A segment of several adjacent mappings that falls wholly free goes back as those mappings where
// only whole ones can, and in one call where any range can.
TEST_F(SegmentTest, WhollyFreeSegmentOfSeveralMappingsIsReleased) {
  for (bool whole_only : {true, false}) {
    SCOPED_TRACE(whole_only);
    fake::memory().reset();
    fake::memory().releases_only_whole_mappings = whole_only;
    detail::heap h;
    fake::memory().placements = {arena + 4 * unit, arena + 5 * unit, arena + 12 * unit};
    void* a = h.malloc(100);
    void* b = h.malloc(100000);  // adjacent above: one segment of 1 + 2 units
    void* c = h.malloc(200000);  // apart: the newest segment
    ASSERT_NE(detail::heap_inspector::snapshot(h).segments.next, nullptr);
    h.free(a);
    h.free(b);
    EXPECT_EQ(h.trim(0), 1);
    EXPECT_EQ(detail::heap_inspector::snapshot(h).segments.next, nullptr);
    if (whole_only) {
      ASSERT_EQ(fake::memory().releases.size(), 2u);
      EXPECT_EQ(fake::memory().releases[0].address, arena + 4 * unit);
      EXPECT_EQ(fake::memory().releases[0].size, unit);
      EXPECT_EQ(fake::memory().releases[1].address, arena + 5 * unit);
      EXPECT_EQ(fake::memory().releases[1].size, 2 * unit);
    } else {
      ASSERT_EQ(fake::memory().releases.size(), 1u);
      EXPECT_EQ(fake::memory().releases[0].address, arena + 4 * unit);
      EXPECT_EQ(fake::memory().releases[0].size, 3 * unit);
    }
    EXPECT_EQ(h.current_footprint(), fake::memory().live_bytes());
    EXPECT_TRUE(h.check(0));
    h.free(c);
  }
}

TEST_F(SegmentTest, TrimWithAHugePadOrBeforeTheFirstSegmentReturnsZero) {
  EXPECT_EQ(heap.trim(0), 0);
  heap.malloc(100);
  EXPECT_EQ(heap.trim(detail::request_limit), 0);
  EXPECT_EQ(heap.trim(~std::size_t{0}), 0);
}

TEST_F(SegmentTest, WhollyFreeOlderSegmentsAreReleased) {
  // Segment A holds one block; B is attached apart. Once the block is freed A is entirely free.
  const struct {
    bool failing_release;
    bool by_countdown;  // released by the scan after 4095 tree frees instead of a trim
    bool by_bytes;      // released by the scan after a volume of freed bytes
  } cases[] = {
      {false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}};
  for (const auto& c : cases) {
    for (bool whole_only : {true, false}) {
      SCOPED_TRACE(c.failing_release * 4 + c.by_countdown * 2 + c.by_bytes + whole_only * 8);
      fake::memory().reset();
      fake::memory().releases_only_whole_mappings = whole_only;
      detail::heap h;
      fake::memory().placements = {arena + 4 * unit, arena + 10 * unit};
      void* a = h.malloc(100);
      void* b = h.malloc(100000);
      ASSERT_NE(detail::heap_inspector::snapshot(h).segments.next, nullptr);
      void* filler = h.malloc(unit - 80 - 112 - 8);  // exactly A's old top, now a tree chunk
      ASSERT_EQ(chunk_at(filler), chunk_at(a)->plus(112));
      void* t1 = h.malloc(1000);  // from B's top
      h.malloc(40);
      h.free(a);
      h.free(filler);  // A: one free chunk up to its record
      EXPECT_TRUE(h.check(0));
      fake::memory().failing_releases = c.failing_release;
      int result = 0;
      if (c.by_countdown) {
        detail::heap_inspector::set_release_countdown(h, 1);
        h.free(t1);  // a tree chunk: the countdown reaches zero
      } else if (c.by_bytes) {
        // The bound is the trim threshold while the heap is small: one tree chunk reaches it.
        ASSERT_EQ(h.mallopt(PARAM_TRIM_THRESHOLD, 1000), 1);
        h.free(t1);
      } else {
        result = h.trim(0);
      }
      if (c.failing_release) {
        EXPECT_EQ(result, 0);
        EXPECT_NE(detail::heap_inspector::snapshot(h).segments.next, nullptr);
        EXPECT_EQ(h.current_footprint(), 3 * unit);
      } else {
        if (!c.by_countdown && !c.by_bytes) {
          EXPECT_EQ(result, 1);
        }
        EXPECT_EQ(detail::heap_inspector::snapshot(h).segments.next, nullptr);
        EXPECT_EQ(h.current_footprint(), 2 * unit);
        ASSERT_EQ(fake::memory().releases.size(), 1u);
        EXPECT_EQ(fake::memory().releases[0].address, arena + 4 * unit);
      }
      EXPECT_EQ(detail::heap_inspector::snapshot(h).release_countdown, 4095u);
      const detail::check_result r = h.check(0);
      EXPECT_TRUE(r) << r.problem;
      h.free(b);
    }
  }
}

// When no mapping can be had for more records, the block's own mapping goes back and the block
// comes from a segment, as when the system refuses the mapping itself.
TEST_F(SegmentTest, DirectMappingWithoutRoomForItsRecordComesFromASegment) {
  heap.free(heap.malloc(100));
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < detail::direct_records_inline; ++i) {
    blocks.push_back(heap.malloc(300000));
    ASSERT_TRUE(chunk_at(blocks.back())->is_direct());
  }
  // The next request maps its block, then the record's mapping, which fails.
  unsigned maps = 0;
  fake::memory().on_call = [&] {
    if (++maps == 2) fake::memory().failing_allocations = 1;
  };
  const std::size_t releases = fake::memory().releases.size();
  void* m = heap.malloc(300000);
  fake::memory().on_call = nullptr;
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(chunk_at(m)->is_direct());
  ASSERT_EQ(fake::memory().releases.size(), releases + 1);  // the block's first mapping
  EXPECT_EQ(heap.current_footprint(), fake::memory().live_bytes());
  heap.free(m);
  for (void* b : blocks) heap.free(b);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

// A block of its own is mapped by malloc and memalign and unmapped by free while the heap lock is
// free, so other threads keep allocating during the system calls and the first touch of the
// pages; segments still grow under the lock.
TEST_F(HeapTest, DirectMappingsAreMadeAndReturnedOutsideTheLock) {
  heap.free(heap.malloc(100));
  std::vector<std::uint32_t> lock_at_call;
  fake::memory().on_call = [&] { lock_at_call.push_back(look().lock); };
  void* mapped = heap.malloc(1 << 20);
  ASSERT_NE(mapped, nullptr);
  EXPECT_TRUE(chunk_at(mapped)->is_direct());
  heap.free(mapped);
  void* aligned = heap.memalign(1 << 20, 4096);  // an aligned block gets its mapping the same way
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 4096, 0u);
  EXPECT_TRUE(chunk_at(aligned)->is_direct());
  heap.free(aligned);
  void* in_segment = heap.malloc(200000);  // below the threshold, more than the top holds
  fake::memory().on_call = nullptr;
  EXPECT_EQ(lock_at_call, (std::vector<std::uint32_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(heap.in_use(), chunk_at(in_segment)->size());
  EXPECT_EQ(heap.current_footprint(), fake::memory().live_bytes());
  heap.free(in_segment);
  expect_consistent();
}

}  // namespace
}  // namespace kelto::container::test

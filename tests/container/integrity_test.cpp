// Integrity violations end the process through abort(), after one line on standard error that
// names the failed check and the address; each case runs in a child process.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

class IntegrityTest : public HeapTest {
 protected:
  IntegrityTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The line the heap writes before it aborts, as a pattern. Each death test runs in a fresh
  // process whose fake arena lies elsewhere, aligned to its granularity (64 KiB), so the address
  // is matched by its offset in that unit.
  static std::string says(const char* check, const void* where) {
    char offset[8];
    std::snprintf(offset, sizeof offset, "%04" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(where) & 0xFFFFu);
    return std::string("kelto heap: ") + check + " at 0x.*" + offset + "\n";
  }
};

TEST_F(IntegrityTest, DoubleFree) {
  void* a = heap.malloc(100);
  heap.malloc(100);
  heap.free(a);
  EXPECT_EXIT(heap.free(a), aborted, says("double free or invalid pointer", a));
}

TEST_F(IntegrityTest, DoubleFreeOfABlockMergedIntoItsPredecessor) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  heap.malloc(100);
  heap.free(a);
  heap.free(b);  // b joins a, whose chunk moves to the bin of the merged size
  // b's stale tag still says its predecessor is free: the second free tries to take a out of
  // the bin of a's old size, where a is not.
  EXPECT_EXIT(heap.free(b), aborted, says("small bin links disagree", chunk_at(a)));
}

TEST_F(IntegrityTest, PointerBelowTheHeap) {
  heap.malloc(100);
  void* low = look().lowest_address - 4096;
  EXPECT_EXIT(heap.free(low), aborted, says("double free or invalid pointer", low));
}

TEST_F(IntegrityTest, SuccessorLostPrevUsed) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  chunk_at(b)->size_flags &= ~detail::prev_used;
  chunk_at(b)->prev_size = 112;
  heap.malloc(100);
  // The predecessor looks in use, so this is not a merge: the successor must carry PREV_USED.
  EXPECT_EXIT(heap.free(a), aborted, says("double free or corrupt successor", a));
}

TEST_F(IntegrityTest, CorruptSmallBinLink) {
  void* a = heap.malloc(40);
  heap.malloc(40);
  void* b = heap.malloc(40);
  heap.malloc(40);
  heap.free(a);
  heap.free(b);
  chunk_at(b)->next_free = reinterpret_cast<chunk*>(look().lowest_address - 64);
  EXPECT_EXIT(heap.malloc(40), aborted, says("small bin links disagree", chunk_at(b)));
}

TEST_F(IntegrityTest, CorruptTreeRing) {
  void* a = heap.malloc(1000);
  heap.malloc(40);
  void* b = heap.malloc(1000);
  heap.malloc(40);
  heap.free(a);
  heap.free(b);                          // b joins a's ring
  chunk_at(b)->prev_free = chunk_at(b);  // b's ring link no longer names a
  EXPECT_EXIT(heap.malloc(1000), aborted, says("tree bin ring links disagree", chunk_at(a)));
}

// Pointers that are no block: their tag is whatever lies before them, here the caller's zero
// bytes, which the heap once took for a directly mapped chunk (and counted out, wrapping its
// in-use counter). The direct mapping's interior pointer is judged by the system's view of the
// mapping, the segment's by its tag.
TEST_F(IntegrityTest, InteriorPointers) {
  char* in_segment = static_cast<char*>(heap.malloc(200));
  std::memset(in_segment, 0, 200);
  heap.malloc(100);
  EXPECT_EXIT(heap.free(in_segment + 64), aborted,
              says("invalid pointer \\(no chunk's tag\\)", in_segment + 64));
  char* direct = static_cast<char*>(heap.malloc(1 << 20));
  ASSERT_TRUE(chunk_at(direct)->is_direct());
  std::memset(direct, 0, 1 << 20);
  EXPECT_EXIT(heap.free(direct + 8192), aborted,
              says("double free or invalid pointer", direct + 8192));
}

// A directly mapped block freed twice: its mapping went back to the system with the first free,
// so its tag must not even be read.
TEST_F(IntegrityTest, DoubleFreeOfADirectMapping) {
  heap.malloc(100);  // the first request makes a segment; later large ones get mappings
  void* big = heap.malloc(1 << 20);
  ASSERT_TRUE(chunk_at(big)->is_direct());
  heap.free(big);
  EXPECT_EXIT(heap.free(big), aborted, says("double free or invalid pointer", big));
}

// More live direct mappings than the heap object holds records for: the record moves into a
// mapping of its own (counted in the footprint), and every block is still told apart from what
// is no block, with each free in any order and a second free caught.
TEST_F(IntegrityTest, DirectMappingsOutgrowTheRecordsTheHeapHolds) {
  heap.free(heap.malloc(100));
  constexpr std::size_t count = detail::direct_records_inline + 5;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(static_cast<char*>(heap.malloc(300000)));
    ASSERT_NE(blocks.back(), nullptr);
    ASSERT_TRUE(chunk_at(blocks.back())->is_direct());
  }
  // The segment, the blocks, and the record's mapping.
  EXPECT_EQ(fake::memory().live_count(), 1 + count + 1);
  EXPECT_EQ(heap.current_footprint(), fake::memory().live_bytes());
  const std::uint64_t direct = count * chunk_at(blocks[0])->size();
  expect_consistent(direct);
  EXPECT_EXIT(heap.free(blocks[count - 1] + 4096), aborted,
              says("double free or invalid pointer", blocks[count - 1] + 4096));
  for (std::size_t i = 0; i < count; i += 2) heap.free(blocks[i]);
  for (std::size_t i = 1; i < count; i += 2) heap.free(blocks[i]);
  EXPECT_EQ(heap.in_use(), 0u);
  EXPECT_EQ(heap.current_footprint(), fake::memory().live_bytes());
  expect_consistent();
  EXPECT_EXIT(heap.free(blocks[3]), aborted, says("double free or invalid pointer", blocks[3]));
}

// A block freed into the top and freed again, after the top's memory served another block whose
// bytes happen to look like the first block's live tag and its successor's: the heap's own state
// (the block lies in the top) catches it, whatever the stale bytes say.
TEST_F(IntegrityTest, DoubleFreeOfABlockMergedIntoTheTop) {
  heap.malloc(100);
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  heap.free(b);
  heap.free(a);  // a and b are part of the top now
  char* c = static_cast<char*>(heap.malloc(400));
  ASSERT_EQ(c, a);
  const std::size_t b_size = 112;
  chunk* stale = chunk_at(b);
  stale->size_flags = b_size | detail::used | detail::prev_used;
  stale->plus(b_size)->size_flags |= detail::prev_used;
  heap.free(c);
  EXPECT_EXIT(heap.free(b), aborted, says("double free \\(block in the top or the spare\\)", b));
}

}  // namespace
}  // namespace kelto::container::test

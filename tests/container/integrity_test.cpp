// Integrity violations end the process through abort(), after one line on standard error that
// names the failed check and the address; each case runs in a child process.
#include <cinttypes>
#include <cstdio>
#include <string>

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

}  // namespace
}  // namespace kelto::container::test

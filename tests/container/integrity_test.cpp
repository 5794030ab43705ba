// Integrity violations end the process through abort(); each case runs in a child process.
#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

class IntegrityTest : public HeapTest {
 protected:
  IntegrityTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IntegrityTest, DoubleFree) {
  void* a = heap.malloc(100);
  heap.malloc(100);
  heap.free(a);
  EXPECT_EXIT(heap.free(a), aborted, "");
}

TEST_F(IntegrityTest, DoubleFreeOfABlockMergedIntoItsPredecessor) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  heap.malloc(100);
  heap.free(a);
  heap.free(b);  // b joins a; b's successor no longer has PREV_USED
  EXPECT_EXIT(heap.free(b), aborted, "");
}

TEST_F(IntegrityTest, PointerBelowTheHeap) {
  heap.malloc(100);
  void* low = heap.lowest_address - 4096;
  EXPECT_EXIT(heap.free(low), aborted, "");
}

TEST_F(IntegrityTest, SuccessorLostPrevUsed) {
  void* a = heap.malloc(100);
  void* b = heap.malloc(100);
  chunk_at(b)->size_flags &= ~detail::prev_used;
  chunk_at(b)->prev_size = 112;
  heap.malloc(100);
  // The predecessor looks in use, so this is not a merge: the successor must carry PREV_USED.
  EXPECT_EXIT(heap.free(a), aborted, "");
}

TEST_F(IntegrityTest, CorruptSmallBinLink) {
  void* a = heap.malloc(40);
  heap.malloc(40);
  void* b = heap.malloc(40);
  heap.malloc(40);
  heap.free(a);
  heap.free(b);
  chunk_at(b)->next_free = reinterpret_cast<chunk*>(heap.lowest_address - 64);
  EXPECT_EXIT(heap.malloc(40), aborted, "");
}

TEST_F(IntegrityTest, CorruptTreeRing) {
  void* a = heap.malloc(1000);
  heap.malloc(40);
  void* b = heap.malloc(1000);
  heap.malloc(40);
  heap.free(a);
  heap.free(b);                          // b joins a's ring
  chunk_at(b)->prev_free = chunk_at(b);  // b's ring link no longer names a
  EXPECT_EXIT(heap.malloc(1000), aborted, "");
}

}  // namespace
}  // namespace kelto::container::test

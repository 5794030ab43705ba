// Parameter initialisation and the spin locks.
#include <atomic>
#include <thread>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

// Runs the heap on a faked system: the tests set values in fake::memory() and fake::thread(), act
// on the fixture's heap and read its internal state back through look(). The initialisation tests
// pin which system values are kept and which make the process abort. The lock tests use the same
// 32-bit word in three places, a local variable, the heap's global lock and a lock block, where 0
// means free and 1 means held. The last test leaves the lock words alone and lets two threads
// contend for the heap itself.
TEST_F(HeapTest, InitialisationReadsTheSystemOnce) {
  fake::memory().granularity = 0x20000;
  fake::memory().page_size = 0x2000;
  EXPECT_EQ(look().params.stamp, 0u);
  heap.ensure_initialized();
  EXPECT_NE(look().params.stamp, 0u);
  EXPECT_EQ(look().params.granularity, 0x20000u);
  EXPECT_EQ(look().params.page_size, 0x2000u);
  EXPECT_EQ(look().params.direct_map_threshold, 0x40000u);
  EXPECT_EQ(look().params.trim_threshold, 0x200000u);
  EXPECT_EQ(look().flags, 3u);
  EXPECT_EQ(look().top, nullptr);  // no memory until the first allocation
  // The system now reports another granularity, but the second call must keep the first reading of
  // 0x20000.
  fake::memory().granularity = 0x10000;
  heap.ensure_initialized();
  EXPECT_EQ(look().params.granularity, 0x20000u);
  // Segments come in units of the granularity read then.
  heap.malloc(100);
  EXPECT_EQ(fake::memory().allocations.at(0).size, 0x20000u);
}

TEST_F(HeapTest, InitialisationAbortsOnASystemThatIsNotAPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::uint64_t granularity, page;
  } cases[] = {{3000, 4096}, {0x10000, 3000}, {0, 4096}};
  // EXPECT_EXIT runs its statement in a child process, so the bad values set there do not reach
  // the parent's fake or heap.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          fake::memory().granularity = c.granularity;
          fake::memory().page_size = c.page;
          heap.ensure_initialized();
        },
        aborted, "")
        << c.granularity << " " << c.page;
  }
}

TEST_F(HeapTest, SpinLockSleepsFiftyMillisecondsAfterEvery64FailedAttempts) {
  std::uint32_t word = 1;  // held by "someone"
  int sleeps = 0;
  fake::thread().on_sleep = [&] {
    EXPECT_EQ(fake::thread().last_sleep_ms.load(), 50u);
    // Only this hook frees the word; without it the acquire below would never return. Freeing it
    // on the third sleep makes the expected count exactly 3.
    if (++sleeps == 3) __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
  };
  detail::spin_acquire(&word);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(fake::thread().sleep_calls.load(), 3u);
  detail::spin_release(&word);
  EXPECT_EQ(word, 0u);
  // Uncontended: one exchange, no sleep.
  detail::spin_acquire(&word);
  EXPECT_EQ(fake::thread().sleep_calls.load(), 3u);
}

TEST_F(HeapTest, GlobalLockInitialisesAndExcludesASecondThread) {
  ASSERT_TRUE(heap.global_sync_lock());
  EXPECT_NE(look().params.stamp, 0u);
  EXPECT_EQ(look().global_lock, 1u);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    heap.global_sync_lock();
    entered = true;
    heap.global_sync_unlock();
  });
  // The waiter spins (the fake's sleep returns at once) until the lock is released.
  while (fake::thread().sleep_calls.load() < 2) std::this_thread::yield();
  // Two sleeps show that the other thread has already tried and lost, so a false flag here is not
  // just a thread that has yet to start.
  EXPECT_FALSE(entered.load());
  heap.global_sync_unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(look().global_lock, 0u);
}

TEST_F(HeapTest, LockBlockWordsFollowLockAndUnlock) {
  void* sync = heap.sync_create();
  // The lock block begins with its spin word, so its address can be passed straight to
  // spin_acquire.
  auto* word = static_cast<std::uint32_t*>(sync);
  EXPECT_EQ(*word, 0u);
  detail::spin_acquire(word);
  EXPECT_EQ(*word, 1u);
  detail::spin_release(word);
  EXPECT_EQ(*word, 0u);
  heap.sync_destroy(sync);
}

TEST_F(HeapTest, EntryPointsThatDoNotInitialiseSkipTheLockBeforeInitialisation) {
  detail::heap_inspector::set_lock_word(heap, 1);  // would hang if taken
  heap.free(nullptr);
  // Flags still at 0 show that free did not initialise the heap; ensure_initialized would have
  // left 3.
  EXPECT_EQ(look().flags, 0u);
  detail::heap_inspector::set_lock_word(heap, 0);
}

TEST_F(HeapTest, TwoThreadsAllocatingAndFreeing) {
  void* keep = heap.malloc(100);
  const std::uint64_t start = heap.in_use();
  auto work = [&](unsigned seed) {
    std::uint64_t x = seed;
    void* live[64] = {};
    for (int i = 0; i < 20000; ++i) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      // The top six bits give 0 to 63, exactly the indexes of live.
      const unsigned slot = static_cast<unsigned>(x >> 58);
      if (live[slot]) {
        auto* bytes = static_cast<unsigned char*>(live[slot]);
        EXPECT_EQ(bytes[0], static_cast<unsigned char>(seed));
        heap.free(live[slot]);
        live[slot] = nullptr;
      } else {
        // Multiplier and increment are both odd, so the low bit of x flips at every step and the
        // two size limits alternate.
        const std::size_t n = (x >> 20) % ((x & 1) ? 3000 : 200);
        live[slot] = heap.malloc(n);
        ASSERT_NE(live[slot], nullptr);
        static_cast<unsigned char*>(live[slot])[0] = static_cast<unsigned char>(seed);
      }
    }
    // Slots left empty hold null, which free accepts.
    for (void* p : live) heap.free(p);
  };
  std::thread a(work, 1u), b(work, 2u);
  a.join();
  b.join();
  EXPECT_EQ(heap.in_use(), start);
  expect_consistent();
  heap.free(keep);
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
}

}  // namespace
}  // namespace kelto::container::test

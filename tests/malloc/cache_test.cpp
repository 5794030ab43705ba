// kelto_malloc's per-thread spans of small blocks: blocks that change threads keep their contents
// and come back to the span they belong to, a thread's spans serve others when the thread ends or
// does not exist (the child of fork()), and what a thread holds is bounded.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Sizes of every cached class and a few beyond them.
constexpr std::size_t cycle_sizes[] = {1,   16,  24,  40,   64,   100,  200,
                                       232, 256, 500, 1000, 1032, 4072, 5000};

std::uint64_t pattern(std::uint64_t owner, std::size_t i) {
  return (owner + 1) * 0x9E3779B97F4A7C15u ^ i;
}

// A block filled with words that name its owner.
void* make(std::size_t n, std::uint64_t owner) {
  n = std::max<std::size_t>(n, 8);
  auto* p = static_cast<std::uint64_t*>(std::malloc(n));
  if (!p) return nullptr;
  for (std::size_t i = 0; i < n / 8; ++i) p[i] = pattern(owner, i);
  return p;
}

bool owned_by(const void* b, std::size_t n, std::uint64_t owner) {
  n = std::max<std::size_t>(n, 8);
  auto* p = static_cast<const std::uint64_t*>(b);
  for (std::size_t i = 0; i < n / 8; ++i)
    if (p[i] != pattern(owner, i)) return false;
  return true;
}

// The addresses of a set of blocks, to tell whether later allocations reuse their memory.
struct address_range {
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  void add(const void* p, std::size_t n) {
    low = std::min(low, reinterpret_cast<std::uintptr_t>(p));
    high = std::max(high, reinterpret_cast<std::uintptr_t>(p) + n);
  }
  bool holds(const void* p) const {
    return reinterpret_cast<std::uintptr_t>(p) >= low && reinterpret_cast<std::uintptr_t>(p) < high;
  }
};

// Blocks that threads have freed and left in their caches, as a list of their addresses. The
// threads stay alive, holding their caches, until release().
class cache_fillers {
 public:
  cache_fillers(int threads, std::size_t size, int per_thread) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([=, this] {
        std::vector<void*> blocks;
        for (int i = 0; i < per_thread; ++i) blocks.push_back(make(size, t));
        // Kept until the end, so that the freed blocks cannot join the heap's top and be trimmed
        // away (memory given back to the system would not come back at the same addresses).
        void* fence = make(size, t);
        {
          // Every thread holds its blocks before any frees them: blocks one thread freed would
          // otherwise serve another's requests where no thread owns the spans.
          std::unique_lock<std::mutex> hold(mutex_);
          for (void* b : blocks) range_.add(b, size);
          ++allocated_;
          changed_.notify_all();
          changed_.wait(hold, [&] { return allocated_ == threads; });
        }
        for (void* b : blocks) std::free(b);
        std::unique_lock<std::mutex> hold(mutex_);
        ++filled_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
        hold.unlock();
        std::free(fence);
      });
    }
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return filled_ == threads; });
  }
  ~cache_fillers() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  const address_range& range() const { return range_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int allocated_ = 0;
  int filled_ = 0;
  bool released_ = false;
  address_range range_;
  std::vector<std::thread> threads_;
};

// Allocations of `size` bytes until `count` of them lie in `range`, or `attempts` were made: how
// many did.
int reuse_of(const address_range& range, std::size_t size, int count, int attempts) {
  // Room for every address at once: a list that grew step by step would take small blocks of its
  // own, which may come first from the memory under test.
  std::vector<void*> taken;
  taken.reserve(static_cast<std::size_t>(attempts));
  int inside = 0;
  for (int i = 0; i < attempts && inside < count; ++i) {
    void* p = std::malloc(size);
    taken.push_back(p);
    if (range.holds(p)) ++inside;
  }
  for (void* p : taken) std::free(p);
  return inside;
}

}  // namespace

// Producers hand blocks to consumers, which check them and free them into their own caches, while
// every thread also allocates and checks blocks of its own: a block on two lists would end up with
// two owners, and one of them would find the other's words.
TEST(ThreadCache, BlocksFreedByOtherThreadsKeepEveryOwnersContents) {
  constexpr int pairs = 3, per_producer = 30000;
  struct channel {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> blocks;
    bool done = false;
  };
  std::vector<channel> channels(pairs);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < pairs; ++t) {
    threads.emplace_back([&, t] {  // producer t
      std::vector<std::pair<void*, std::size_t>> own;
      for (int i = 0; i < per_producer; ++i) {
        const std::size_t n = cycle_sizes[(i * 7 + t) % std::size(cycle_sizes)];
        void* p = make(n, 100 + t);
        if (!p) {
          ++bad;
          continue;
        }
        if (i % 3 == 0) {
          own.emplace_back(p, n);
        } else {
          std::lock_guard<std::mutex> hold(channels[t].mutex);
          channels[t].blocks.emplace_back(p, n);
        }
        if (own.size() > 64) {
          for (auto [b, m] : own) {
            if (!owned_by(b, m, 100 + t)) ++bad;
            std::free(b);
          }
          own.clear();
        }
      }
      for (auto [b, m] : own) std::free(b);
      std::lock_guard<std::mutex> hold(channels[t].mutex);
      channels[t].done = true;
    });
    threads.emplace_back([&, t] {  // consumer t
      std::vector<std::pair<void*, std::size_t>> own;
      for (int round = 0;; ++round) {
        std::vector<std::pair<void*, std::size_t>> got;
        bool done;
        {
          std::lock_guard<std::mutex> hold(channels[t].mutex);
          got.swap(channels[t].blocks);
          done = channels[t].done;
        }
        for (auto [b, m] : got) {
          if (!owned_by(b, m, 100 + t)) ++bad;
          std::free(b);
          // Memory the cache just took may come straight back: it must be this thread's alone.
          const std::size_t n = cycle_sizes[(round + own.size()) % std::size(cycle_sizes)];
          own.emplace_back(make(n, 200 + t), n);
        }
        while (own.size() > 100) {
          if (!owned_by(own.back().first, own.back().second, 200 + t)) ++bad;
          std::free(own.back().first);
          own.pop_back();
        }
        if (done && got.empty()) break;
        if (got.empty()) std::this_thread::yield();
      }
      for (auto [b, m] : own) {
        if (!owned_by(b, m, 200 + t)) ++bad;
        std::free(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The blocks a thread leaves in its cache when it ends are the heap's again: this thread's next
// allocations of that size are made in their memory.
TEST(ThreadCache, AThreadsCachedBlocksReturnWhenItEnds) {
  for (const std::size_t size : {24, 64, 200, 1000, 3000, 6000}) {
    cache_fillers fillers(1, size, 100);
    const address_range range = fillers.range();
    fillers.release();
    // Memory that earlier work left free (spans of ended threads among it) may come first: up to
    // 32 MiB of it is looked through.
    EXPECT_GE(reuse_of(range, size, 100, std::max<int>(20000, (32 << 20) / size)), 75)
        << "size " << size;
  }
}

// One thread frees a great many blocks, then another allocates as many: all but a bounded few of
// them must be the first thread's memory, although that thread is alive and keeps its cache.
TEST(ThreadCache, WhatACacheHoldsIsBoundedWhenTheWorkMovesToAnotherThread) {
  constexpr int count = 20000;
  for (const std::size_t size : {16, 48, 400, 1032, 4000, 6000}) {
    cache_fillers fillers(1, size, count);
    int inside = 0;
    // Memory that earlier work left free may come first (a free chunk of a megabyte or more
    // serves tens of thousands of small requests): the thread takes until it has all of the
    // first thread's memory or has tried twenty times as often.
    std::thread other([&] { inside = reuse_of(fillers.range(), size, count, 20 * count); });
    other.join();
    // A class holds at most 256 blocks; the rest of the room is for the heap's placement (a
    // chunk 16 bytes larger than asked for goes to the next class of the taking thread's cache,
    // and memory other work freed may serve first). A cache without bounds leaves almost none.
    EXPECT_GE(inside, count * 3 / 4) << "size " << size;
  }
}

// malloc_trim takes over the blocks other threads gave back to the calling thread's full spans;
// they must keep serving it afterwards, not wait on the full list until the spans empty.
TEST(ThreadCache, BlocksFreedByOtherThreadsServeTheOwnerAfterMallocTrim) {
  constexpr std::size_t size = 1000;
  std::vector<void*> mine(640);
  for (void*& p : mine) p = std::malloc(size);
  std::thread([&] {
    for (std::size_t i = 0; i < mine.size(); i += 2) std::free(mine[i]);
  }).join();
  malloc_trim(0);
  std::vector<std::uintptr_t> spans;
  for (void* p : mine) spans.push_back(reinterpret_cast<std::uintptr_t>(p) >> 16);
  std::sort(spans.begin(), spans.end());
  int elsewhere = 0;
  std::vector<void*> again(mine.size() / 2);
  for (void*& p : again) {
    p = std::malloc(size);
    if (!std::binary_search(spans.begin(), spans.end(), reinterpret_cast<std::uintptr_t>(p) >> 16))
      ++elsewhere;
  }
  EXPECT_EQ(elsewhere, 0) << "blocks from new spans while freed ones waited";
  for (std::size_t i = 1; i < mine.size(); i += 2) std::free(mine[i]);
  for (void* p : again) std::free(p);
}

namespace {
std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}
}  // namespace

// A live producer's blocks, all freed by a consumer, sit on the producer's spans' remote lists.
// malloc_trim from the consumer asks every thread to sweep its spans: at its next refill the
// producer gives the emptied spans back, and a second trim returns them to the system.
TEST(ThreadCache, MallocTrimReachesMemoryFreedToALiveProducer) {
  constexpr std::size_t size = 2000;
  constexpr std::size_t count = 20000;  // about 40 MiB in spans
  std::vector<void*> blocks(count);
  std::mutex m;
  std::condition_variable cv;
  int step = 0;  // 1: blocks made; 2: trimmed, go on; 3: producer allocated again
  std::thread producer([&] {
    for (void*& p : blocks) {
      p = std::malloc(size);
      std::memset(p, 1, size);
    }
    std::unique_lock<std::mutex> lock(m);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    void* other = std::malloc(48);  // any class: a refill
    std::free(other);
    step = 3;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 4; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == 1; });
  }
  for (void* p : blocks) std::free(p);
  malloc_trim(0);
  const std::size_t before = resident_bytes();
  {
    std::unique_lock<std::mutex> lock(m);
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 3; });
  }
  malloc_trim(0);
  const std::size_t after = resident_bytes();
  {
    std::lock_guard<std::mutex> lock(m);
    step = 4;
    cv.notify_all();
  }
  producer.join();
  EXPECT_GT(before, after + (std::size_t{30} << 20)) << before << " -> " << after;
}

// A thread that ends with its blocks still out leaves its spans behind; once another thread has
// freed some of the blocks, a new thread that needs blocks of that size takes the spans over and
// allocates in the freed blocks' memory.
TEST(ThreadCache, SpansOfAThreadThatEndedServeOthersOnceTheirBlocksAreFreed) {
  for (const std::size_t size : {16, 100, 1000, 4096}) {
    constexpr int count = 3000;
    std::vector<void*> blocks;
    std::thread([&] {
      for (int i = 0; i < count; ++i) blocks.push_back(make(size, 1));
    }).join();
    // Every other block: the spans keep blocks out, so that they must be taken over as they are.
    address_range range;
    for (int i = 0; i < count; i += 2) {
      EXPECT_TRUE(owned_by(blocks[i], size, 1));
      range.add(blocks[i], size);
      std::free(blocks[i]);
    }
    int inside = 0;
    std::thread([&] { inside = reuse_of(range, size, count / 2, 20 * count); }).join();
    EXPECT_GE(inside, count / 2 * 3 / 4) << "size " << size;
    for (int i = 1; i < count; i += 2) {
      EXPECT_TRUE(owned_by(blocks[i], size, 1));
      std::free(blocks[i]);
    }
  }
}

// Blocks another thread freed serve again: those of a thread's own spans serve the thread that
// made them; those above 4 KiB serve any thread, so that a thread that made them and then only
// waits (a producer, a main thread joining its workers) does not keep their memory from a third.
TEST(ThreadCache, BlocksFreedByAnotherThreadServeAgain) {
  struct reuse {
    std::size_t size;
    bool by_a_third_thread;
  } const cases[] = {{16, false},   {48, false},  {512, false}, {3000, false},
                     {6000, false}, {4100, true}, {6000, true}, {8192, true}};
  for (const reuse& c : cases) {
    // A few megabytes: emptied spans beyond what the process keeps go back to the system.
    constexpr int count = 1000;
    std::vector<void*> blocks;
    address_range range;
    for (int i = 0; i < count; ++i) {
      blocks.push_back(make(c.size, 2));
      range.add(blocks.back(), c.size);
    }
    std::thread([&] {
      for (void* b : blocks) std::free(b);
    }).join();
    int inside = 0;
    if (c.by_a_third_thread)
      std::thread([&] { inside = reuse_of(range, c.size, count, 20 * count); }).join();
    else
      inside = reuse_of(range, c.size, count, 20 * count);
    EXPECT_GE(inside, count * 3 / 4) << "size " << c.size << (c.by_a_third_thread ? ", third" : "");
  }
}

// fork() while four threads hold full caches: in the child only the forking thread exists, and
// the blocks the others held come back to its heap; the child's heap serves every size.
TEST(ThreadCache, AChildOfForkGetsTheCachesOfThreadsThatDidNotComeAlong) {
  for (const std::size_t size : {64, 6000}) {
    SCOPED_TRACE(size);
    cache_fillers fillers(4, size, 200);
    const address_range range = fillers.range();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(20);
      int status = reuse_of(range, size, 4 * 200, 100000) == 4 * 200 ? 0 : 1;
      std::vector<std::pair<void*, std::size_t>> blocks;
      for (int i = 0; i < 5000; ++i) {
        const std::size_t n = cycle_sizes[i % std::size(cycle_sizes)];
        blocks.emplace_back(make(n, 7), n);
      }
      for (auto [b, n] : blocks) {
        if (!owned_by(b, n, 7)) status |= 2;
        std::free(b);
      }
      _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: cached blocks lost, 2: blocks overlap";
  }
}

// A block freed twice while the first free still has it on its span's list ends the process, as
// the heap's own check does for a block it holds; so does one freed twice by another thread, once
// its owner takes those frees over.
TEST(ThreadCacheDeathTest, ADoubleFreeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* volatile p = std::malloc(48);
        std::free(p);
        std::free(p);
      },
      "double free");
  EXPECT_DEATH(
      {
        void* p = std::malloc(2000);
        std::thread([p] {
          std::free(p);
          std::free(p);
        }).join();
        for (int i = 0; i < 1000; ++i) (void)!std::malloc(2000);
      },
      "double free");
}

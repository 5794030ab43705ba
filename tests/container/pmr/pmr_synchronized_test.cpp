// The synchronized pool under several threads, and what sets it apart from the unsynchronized one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "recording_resource.hpp"
#include "test_support.hpp"

namespace pmr = kelto::container::pmr;
using kelto::test::recording_resource;
using kelto::test::upstream_failure;

namespace {

// One fixed sequence of requests and releases of mixed sizes and alignments.
void run_sequence(pmr::memory_resource& r) {
  // Size and alignment are kept because deallocate needs the same values to find the pool, or to
  // recognise a large or strictly aligned block.
  struct held {
    void* p;
    std::size_t n, a;
  };
  std::vector<held> live;
  unsigned seed = 777;
  for (int step = 0; step < 3000; ++step) {
    seed = seed * 1103515245u + 12345u;
    if (!live.empty() && seed % 4 == 0) {
      const std::size_t i = (seed >> 8) % live.size();
      r.deallocate(live[i].p, live[i].n, live[i].a);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      const std::size_t n = (seed >> 4) % 5000;
      // About one request in eight asks for alignment 32 and so bypasses the pools. Sizes run from
      // 0 to 4999.
      const std::size_t a = (seed >> 20) % 8 == 0 ? 32 : 8;
      live.push_back({r.allocate(n, a), n, a});
    }
  }
  // Every other block is left allocated on purpose, so that release and destruction still have
  // something to give back.
  for (std::size_t i = 0; i < live.size(); i += 2) r.deallocate(live[i].p, live[i].n, live[i].a);
}

TEST(PmrSynchronizedPool, SameUpstreamTrafficAsTheUnsynchronizedPool) {
  recording_resource up_sync, up_unsync;
  // These limits are below the defaults: chunks stop growing at 12 blocks, and requests above 1024
  // bytes already go to upstream as large ones.
  const pmr::pool_options opts{12, 1024};
  {
    pmr::synchronized_pool_resource s(opts, &up_sync);
    pmr::unsynchronized_pool_resource u(opts, &up_unsync);
    run_sequence(s);
    run_sequence(u);
    s.release();
    u.release();
    // The second run starts from the state that release leaves behind, so a difference in what is
    // kept would show in the logs. The scope ends before the comparison, so destruction is
    // compared too.
    run_sequence(s);
    run_sequence(u);
  }
  ASSERT_EQ(up_sync.events().size(), up_unsync.events().size());
  for (std::size_t i = 0; i < up_sync.events().size(); ++i) {
    const auto& a = up_sync.events()[i];
    const auto& b = up_unsync.events()[i];
    // Addresses are left out because the two upstreams hand out different memory.
    EXPECT_EQ(a.kind, b.kind) << i;
    EXPECT_EQ(a.bytes, b.bytes) << i;
    EXPECT_EQ(a.alignment, b.alignment) << i;
  }
  EXPECT_GT(up_sync.events().size(), 100u);
  EXPECT_EQ(up_sync.mismatched_releases(), 0);
  EXPECT_EQ(up_sync.live_blocks(), 0u);
}

TEST(PmrSynchronizedPool, ManyThreadsNeverShareABlock) {
  constexpr int thread_count = 4;
  constexpr int rounds = 20000;
  pmr::synchronized_pool_resource pool(pmr::new_delete_resource());
  std::atomic<int> corrupt{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      struct held {
        std::uint32_t* p;
        std::size_t words;
        std::uint32_t tag;
      };
      std::vector<held> mine;
      unsigned seed = 1000u + static_cast<unsigned>(t);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The limit forces a release once 65 blocks are held, which keeps blocks moving between
        // the threads.
        if (mine.size() > 64 || (!mine.empty() && seed % 2 == 0)) {
          const std::size_t k = (seed >> 8) % mine.size();
          held h = mine[k];
          for (std::size_t w = 0; w < h.words; ++w) {
            if (h.p[w] != h.tag) ++corrupt;
          }
          // The size must be the one requested, words * 4, since it decides whether the block is
          // pooled or large.
          pool.deallocate(h.p, h.words * 4, 4);
          mine[k] = mine.back();
          mine.pop_back();
        } else {
          // Mostly pooled sizes, now and then a large block.
          const std::size_t words = (seed >> 4) % 16 == 0 ? 1500 : 1 + (seed >> 10) % 300;
          auto* p = static_cast<std::uint32_t*>(pool.allocate(words * 4, 4));
          // The thread number sits in the top 8 bits and the round below it. 20000 rounds fit into
          // 24 bits, so no two blocks carry the same tag.
          const std::uint32_t tag =
              (static_cast<std::uint32_t>(t) << 24) | static_cast<std::uint32_t>(i);
          for (std::size_t w = 0; w < words; ++w) p[w] = tag;
          mine.push_back({p, words, tag});
        }
      }
      for (const held& h : mine) {
        for (std::size_t w = 0; w < h.words; ++w) {
          if (h.p[w] != h.tag) ++corrupt;
        }
        pool.deallocate(h.p, h.words * 4, 4);
      }
    });
  }
  // The threads wait for this flag, so the early ones do not finish their work before the last is
  // started.
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupt.load(), 0);
}

// Threads that make their first request on a fresh resource together share one lock block.
TEST(PmrSynchronizedPool, SimultaneousFirstRequestsShareOneLock) {
  // Valgrind runs one thread at a time, so the two requests cannot overlap there and each
  // attempt waits out a scheduling slice: a few attempts still check the outcome.
  const int attempts = kelto::test::under_valgrind() ? 3 : 200;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    recording_resource up;
    {
      pmr::synchronized_pool_resource pool(&up);
      std::atomic<int> ready{0};
      void* got[2] = {nullptr, nullptr};
      std::thread a([&] {
        ++ready;
        // Each thread spins until both have arrived, so that the two first allocations start as
        // close together as possible.
        while (ready < 2) {
        }
        got[0] = pool.allocate(8, 8);
      });
      std::thread b([&] {
        ++ready;
        while (ready < 2) {
        }
        got[1] = pool.allocate(8, 8);
      });
      a.join();
      b.join();
      ASSERT_NE(got[0], got[1]);
      // One pool array and the chunks for two blocks: the pool ran under one lock.
      ASSERT_EQ(up.requests(), (std::vector<std::size_t>{216, 32, 48}));
      pool.deallocate(got[0], 8, 8);
      pool.deallocate(got[1], 8, 8);
    }
    // The pool has been destroyed by now, so its array and chunks must all be back.
    ASSERT_EQ(up.live_blocks(), 0u);
  }
}

TEST(PmrSynchronizedPool, UpstreamExceptionReleasesTheLock) {
  recording_resource up;
  pmr::synchronized_pool_resource pool(&up);
  // The first failure hits the request for the pool array, the one further down the path for large
  // blocks. Both exceptions leave allocate while it is working for its caller.
  up.fail_next();
  EXPECT_THROW((void)pool.allocate(8, 8), upstream_failure);
  void* p = nullptr;
  std::thread other([&] { p = pool.allocate(8, 8); });  // would wait forever on a held lock
  other.join();
  EXPECT_NE(p, nullptr);
  up.fail_next();
  EXPECT_THROW((void)pool.allocate(5000, 8), upstream_failure);
  EXPECT_THROW((void)pool.allocate(SIZE_MAX, 8), std::bad_alloc);
  std::thread again([&] { pool.deallocate(p, 8, 8); });
  again.join();
  // The block comes from a chunk of one, so returning it leaves exactly one cached. This also
  // shows that the deallocation got the lock after both later failures.
  EXPECT_EQ(pool.pool_cached_blocks(0), 1u);
}

TEST(PmrSynchronizedPool, ReleaseBeforeAnyAllocationDoesNothing) {
  recording_resource up;
  {
    pmr::synchronized_pool_resource pool(&up);
    // No allocation has created a lock yet, so release must manage without one. The pool count
    // comes from the options and needs no array.
    pool.release();
    EXPECT_EQ(pool.pool_count(), 9u);
  }
  EXPECT_TRUE(up.events().empty());
}

}  // namespace

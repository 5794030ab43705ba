// The process heap and a synchronized pool of the shipped library under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/vemalloc.hpp"
#include "soak_worker.hpp"

namespace {

namespace kc = kelto::container;
namespace pmr = kelto::container::pmr;

// The exported in-place commands and bulk calls.
kelto::test::soak_extras process_heap_extras() {
  kelto::test::soak_extras e;
  // A want below n asks for a shrink where the block lies, for example n 200 and want 50 pass a
  // limit of 75 and a preferred size of 50. Otherwise the block grows in place or moves to a new
  // one, and vemalloc_free then releases the old block.
  e.resize = [](void* p, std::size_t n, std::size_t want) {
    return kelto::test::resize_by_command(kc::vemalloc_allocation_command, kc::vemalloc_free, p, n,
                                          want);
  };
  // The parity of count picks the call: 16 blocks come from the nodes function, 17 from the arrays
  // function, so random counts exercise both.
  e.bulk_allocate = [](std::size_t count, std::size_t n, void** out) {
    return kelto::test::bulk_allocate_by_chain(kc::vemalloc_multialloc_nodes,
                                               kc::vemalloc_multialloc_arrays, count, n, out);
  };
  // Linking the chain overwrites the first word of each block, so contents must be checked before
  // this, and count must be at least 1.
  e.bulk_release = [](void** blocks, std::size_t count) {
    kelto::test::bulk_release_by_chain(kc::vemalloc_multidealloc, blocks, count);
  };
  return e;
}

class ProcessHeapSoak : public ::testing::TestWithParam<int> {};

TEST_P(ProcessHeapSoak, MixedOperationsFromSeveralThreads) {
  const int threads = GetParam();
  void* keep = kc::vemalloc_malloc(100);  // the heap is initialised before the threads start
  const std::size_t footprint_start = kc::vemalloc_footprint();
  // The heap belongs to the whole process, so the end is compared with this figure, which includes
  // the keep block, and not with zero.
  const std::size_t in_use_start = kc::vemalloc_in_use_memory();
  // Each thread stops at its operation count or at the shared time limit, whichever comes first.
  // Plain blocks must be aligned to 16.
  const kelto::test::soak_result r = kelto::test::run_heap_soak(
      threads, 200000 * kelto::test::soak_scale(),
      std::chrono::seconds(60 * kelto::test::soak_scale()), 16,
      [](std::size_t n, std::size_t alignment) {
        return alignment == 0 ? kc::vemalloc_malloc(n) : kc::vemalloc_memalign(n, alignment);
      },
      [](void* p) { kc::vemalloc_free(p); }, process_heap_extras());
  EXPECT_EQ(r.bad_blocks, 0u);
  // These two fail if the workload never reached the resize or bulk paths, which would leave them
  // untested.
  EXPECT_GT(r.resized, 0u);
  EXPECT_GT(r.bulk_blocks, 0u);
  // The workers free their remaining blocks and are joined before the soak returns, so use must be
  // back at the start. The footprint is only printed.
  EXPECT_EQ(kc::vemalloc_in_use_memory(), in_use_start);
  std::printf(
      "process heap soak: %d threads, %llu operations (%llu resizes, %llu bulk blocks) in %.2f s, "
      "in use %zu bytes at start and %zu at end, footprint %zu bytes at start and %zu at end\n",
      threads, static_cast<unsigned long long>(r.operations),
      static_cast<unsigned long long>(r.resized), static_cast<unsigned long long>(r.bulk_blocks),
      r.seconds, in_use_start, kc::vemalloc_in_use_memory(), footprint_start,
      kc::vemalloc_footprint());
  kc::vemalloc_free(keep);
}

INSTANTIATE_TEST_SUITE_P(Threads, ProcessHeapSoak, ::testing::Values(2, 4));

// An upstream without a lock of its own: the pool calls it only under the pool's lock, so its
// bookkeeping stays exact (and the thread checker sees any call outside that lock).
class counting_upstream : public pmr::memory_resource {
 public:
  std::map<void*, std::size_t> live;
  std::size_t obtained = 0, given_back = 0;
  bool mismatch = false;

 protected:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // The deallocation must compute the same raised alignment, since aligned delete has to match
    // its new.
    void* p = ::operator new (bytes, std::align_val_t{alignment < 16 ? 16 : alignment});
    live[p] = bytes;
    ++obtained;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    auto it = live.find(p);
    // An unknown address or a wrong size is recorded and the memory is left alone; given_back then
    // stays behind obtained.
    if (it == live.end() || it->second != bytes) {
      mismatch = true;
      return;
    }
    live.erase(it);
    ++given_back;
    ::operator delete (p, std::align_val_t{alignment < 16 ? 16 : alignment});
  }
  bool do_is_equal(const pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

TEST(SynchronizedPoolSoak, FourThreadsShareOnePool) {
  const int threads = 4;
  // Declared before the pool's scope, so it outlives the pool and can be examined after the pool
  // is destroyed.
  counting_upstream upstream;
  std::uint64_t operations = 0, bad = 0;
  double seconds = 0;
  {
    pmr::synchronized_pool_resource pool(pmr::pool_options{8, 1024}, &upstream);
    const kelto::test::soak_result r = kelto::test::run_heap_soak(
        threads, 200000 * kelto::test::soak_scale(),
        std::chrono::seconds(60 * kelto::test::soak_scale()), 8,
        [&](std::size_t n, std::size_t alignment) {
          // Sizes and alignments travel with the block: a header before it records them. Plain
          // requests use the pools (alignment 8), the others the over-aligned path.
          const std::size_t a = alignment < 32 ? 32 : alignment;  // room for the header
          // a is a multiple of asked, so base + a keeps the alignment. With n 100 and alignment
          // 64, 164 bytes are requested and the caller gets base + 64.
          const std::size_t asked = alignment == 0 ? 8 : alignment;
          auto* base = static_cast<unsigned char*>(pool.allocate(n + a, asked));
          std::size_t header[3] = {n, a, asked};
          // The header ends right where the caller's bytes begin, so it can be found from the
          // block's address alone.
          std::memcpy(base + a - sizeof header, header, sizeof header);
          return static_cast<void*>(base + a);
        },
        [&](void* p) {
          std::size_t header[3];
          std::memcpy(header, static_cast<unsigned char*>(p) - sizeof header, sizeof header);
          // Rebuilds the exact arguments of the allocation: the base address, n + a bytes and the
          // alignment asked for.
          pool.deallocate(static_cast<unsigned char*>(p) - header[1], header[0] + header[1],
                          header[2]);
        });
    operations = r.operations;
    bad = r.bad_blocks;
    seconds = r.seconds;
    // The pool may still hold upstream blocks here, so only the balance is checked; the map must
    // be empty once the pool is gone.
    EXPECT_EQ(upstream.live.size(), upstream.obtained - upstream.given_back);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_FALSE(upstream.mismatch);
  EXPECT_TRUE(upstream.live.empty()) << upstream.live.size() << " upstream blocks kept";
  EXPECT_EQ(upstream.obtained, upstream.given_back);
  std::printf(
      "synchronized pool soak: %d threads, %llu operations in %.2f s, %zu upstream blocks "
      "obtained and %zu given back\n",
      threads, static_cast<unsigned long long>(operations), seconds, upstream.obtained,
      upstream.given_back);
}

}  // namespace

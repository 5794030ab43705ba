// kelto_malloc's large blocks: mappings of their own, grown by moving their pages, and a few freed
// mappings kept for reuse until they wait too long or malloc_trim asks for them.
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

std::uint64_t word_at(std::size_t i, std::uint64_t seed) {
  return (i + seed) * 0x9E3779B97F4A7C15u;
}

void fill_words(void* p, std::size_t from, std::size_t to, std::uint64_t seed) {
  auto* w = static_cast<std::uint64_t*>(p);
  for (std::size_t i = from / 8; i < to / 8; ++i) w[i] = word_at(i, seed);
}

// The first word that does not hold its pattern, or `to` when all do.
std::size_t first_wrong(const void* p, std::size_t to, std::uint64_t seed) {
  auto* w = static_cast<const std::uint64_t*>(p);
  for (std::size_t i = 0; i < to / 8; ++i)
    if (w[i] != word_at(i, seed)) return i * 8;
  return to;
}

// Whether the page that holds p is mapped in the process.
bool mapped(const void* p) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

}  // namespace

// A buffer grown step by step far past the size at which it gets a mapping keeps every byte
// written so far, whatever the alignment it started with.
TEST(LargeBlocks, GrowingABufferKeepsItsContents) {
  struct growth {
    std::size_t alignment, start, step, end;
  } const cases[] = {
      {0, 1000, 64 * 1024, 64u << 20},            // from the heap into a mapping, then moved
      {0, 300 * 1024, 1 << 20, 96u << 20},        // a mapping from the start
      {4096, 400 * 1024, 256 * 1024, 24u << 20},  // an aligned mapping
      {1 << 16, 50 * 1024, 100 * 1024, 8u << 20},
  };
  for (const growth& g : cases) {
    void* p = g.alignment ? aligned_alloc(g.alignment, g.start) : std::malloc(g.start);
    ASSERT_NE(p, nullptr);
    fill_words(p, 0, g.start, g.start);
    std::size_t size = g.start;
    while (size < g.end) {
      const std::size_t next = size + g.step;
      void* q = std::realloc(p, next);
      ASSERT_NE(q, nullptr) << next;
      p = q;
      fill_words(p, size & ~std::size_t{7}, next, g.start);
      size = next;
    }
    EXPECT_EQ(first_wrong(p, size, g.start), size & ~std::size_t{7}) << "from " << g.start;
    EXPECT_GE(malloc_usable_size(p), size);
    std::free(p);
  }
}

// A freed mapping serves the next request of about its size, and calloc gets it cleared.
TEST(LargeBlocks, AReusedMappingIsZeroForCalloc) {
  for (const std::size_t size :
       {std::size_t{300} << 10, std::size_t{1} << 20, std::size_t{5} << 20}) {
    void* p = std::malloc(size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, size);
    std::free(p);
    auto* z = static_cast<unsigned char*>(std::calloc(size / 16, 16));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z, p) << "the kept mapping was not reused for " << size;
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < size; ++i) nonzero += z[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    std::free(z);
  }
  malloc_trim(0);
}

// A kept mapping goes back to the system on malloc_trim, or after about a second once the
// allocator is used again.
TEST(LargeBlocks, KeptMappingsLeaveOnTrimAndAfterAWhile) {
  malloc_trim(0);
  void* p = std::malloc(2 << 20);
  ASSERT_NE(p, nullptr);
  std::free(p);
  EXPECT_TRUE(mapped(p));
  EXPECT_EQ(malloc_trim(0), 1);
  EXPECT_FALSE(mapped(p));

  p = std::malloc(2 << 20);
  ASSERT_NE(p, nullptr);
  std::free(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::free(std::malloc(700 << 10));  // a size the kept one does not serve
  EXPECT_FALSE(mapped(p));
  malloc_trim(0);
}

// Big arrays made and dropped in turn (the sizes of a fixed sequence, 5 to 25 MiB, zeroed as
// make_unique<char[]> does): once the largest has been made, the freed ranges serve the next ones
// and no fresh page is touched. Mapping each anew would fault every page of every array in.
TEST(LargeBlocks, ArraysMadeAndDroppedInTurnReuseTheirPages) {
  malloc_trim(0);
  std::mt19937_64 random(7);
  const long page = sysconf(_SC_PAGESIZE);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::size_t pages = 0;
  for (int i = 0; i < 40; ++i) {
    const std::size_t size = (std::size_t{5} << 20) + random() % (std::size_t{20} << 20);
    auto* a = static_cast<char*>(std::malloc(size));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0, size);
    a[size - 1] = static_cast<char>(i);
    pages += size / static_cast<std::size_t>(page);
    std::free(a);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const long faults = after.ru_minflt - before.ru_minflt;
  // Up to two of the largest arrays' worth of fresh pages, against 40 arrays' worth.
  EXPECT_LT(static_cast<std::size_t>(faults), pages / 8)
      << faults << " faults, " << pages << " pages written";
  malloc_trim(0);
}

// Large blocks of every size and alignment, made, freed and grown in a random order: kept ranges
// are cut and joined under them, and no live block overlaps another or loses a byte.
TEST(LargeBlocks, CutAndJoinedRangesKeepEveryLiveBlockApart) {
  struct live {
    char* p;
    std::size_t size;
    std::uint64_t seed;
  };
  std::mt19937_64 random(11);
  std::vector<live> blocks;
  auto check_all = [&] {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
    for (const live& b : blocks) {
      // Every 509th word and the last: a range handed out twice shows in every page of it.
      const auto* w = reinterpret_cast<const std::uint64_t*>(b.p);
      for (std::size_t i = 0; i < b.size / 8; i += 509)
        ASSERT_EQ(w[i], word_at(i, b.seed)) << b.size;
      ASSERT_EQ(w[b.size / 8 - 1], word_at(b.size / 8 - 1, b.seed)) << b.size;
      const auto at = reinterpret_cast<std::uintptr_t>(b.p);
      spans.emplace_back(at, at + malloc_usable_size(b.p));
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
      ASSERT_LE(spans[i - 1].second, spans[i].first) << "two live blocks overlap";
  };
  for (int step = 0; step < 600; ++step) {
    const unsigned what = random() % 8;
    if (blocks.empty() || what < 4) {
      const std::size_t size = (std::size_t{256} << 10) + random() % (std::size_t{2} << 20);
      const std::size_t alignment = std::size_t{1} << (4 + random() % 14);  // 16 ... 128 KiB
      char* p = static_cast<char*>(what == 0 ? aligned_alloc(alignment, size) : std::malloc(size));
      ASSERT_NE(p, nullptr);
      if (what == 0) {
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
      }
      const std::uint64_t seed = random();
      fill_words(p, 0, size, seed);
      blocks.push_back({p, size, seed});
    } else if (what < 7) {
      const std::size_t i = random() % blocks.size();
      std::free(blocks[i].p);
      blocks[i] = blocks.back();
      blocks.pop_back();
    } else {
      live& b = blocks[random() % blocks.size()];
      const std::size_t size = b.size + random() % (std::size_t{1} << 20);
      char* q = static_cast<char*>(std::realloc(b.p, size));
      ASSERT_NE(q, nullptr);
      ASSERT_EQ(first_wrong(q, b.size & ~std::size_t{7}, b.seed), b.size & ~std::size_t{7});
      fill_words(q, 0, size, b.seed);
      b.p = q;
      b.size = size;
    }
    if (step % 20 == 0) check_all();
  }
  check_all();
  for (const live& b : blocks) std::free(b.p);
  malloc_trim(0);
}

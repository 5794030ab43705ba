// Long seeded sequences of malloc, free, memalign and trim against a model of the live blocks:
// every block keeps its contents, no two blocks overlap, and the heap's invariants hold throughout.
#include <cstring>
#include <map>
#include <random>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

// Keeps a map of live blocks, ordered by address, in step with a real heap while random operations
// run on both. An allocation fills its block with one byte value and records it; a free first
// checks the bytes against the record, then drops it. The address order means that a new block
// needs comparing only with its two neighbours. The chunk sizes of direct blocks are summed
// separately, because heap.check takes that sum.
struct live_block {
  std::size_t size;   // requested bytes
  std::uint8_t fill;  // every byte holds this value
  bool direct;
  std::size_t chunk_size;
};

class ModelTest : public HeapTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ModelTest, RandomSequencesKeepContentsAndInvariants) {
  std::mt19937_64 random(GetParam());
  std::map<std::uintptr_t, live_block> live;
  std::uint64_t direct_bytes = 0;
  // Draws mostly small sizes: 5% are zero, 55% are up to 232 bytes, 37% up to 20232, 2% up to
  // 319999, and 1% run from 256 KiB to just under 1792 KiB.
  const auto pick_size = [&]() -> std::size_t {
    const unsigned kind = static_cast<unsigned>(random() % 100);
    if (kind < 5) return 0;
    if (kind < 60) return random() % 233;
    if (kind < 97) return 233 + random() % 20000;
    if (kind < 99) return 20000 + random() % 300000;
    return 256 * 1024 + random() % (1536 * 1024);
  };
  const auto verify = [&](std::uintptr_t at, const live_block& b) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
    // Reads every byte up to offset 64, then in widening strides (64, 66, 68, up to 128, then by
    // 3), which keeps large blocks cheap to check.
    for (std::size_t i = 0; i < b.size; i += 1 + i / 64) {
      if (bytes[i] != b.fill) {
        ADD_FAILURE() << "block " << at << " byte " << i << " changed";
        return false;
      }
    }
    // The strides can jump over the last byte, so it is checked on its own; an empty block has
    // none.
    return b.size == 0 || bytes[b.size - 1] == b.fill;
  };
  const int steps = 12000;
  for (int step = 0; step < steps; ++step) {
    const unsigned op = static_cast<unsigned>(random() % 100);
    // Allocating below 8 live blocks also keeps live.size() from being zero in the modulo of the
    // free branch.
    if (op < 45 || live.size() < 8) {
      const std::size_t n = pick_size();
      std::size_t alignment = 0;
      void* m;
      if (op % 5 == 0) {
        const unsigned shift = static_cast<unsigned>(random() % 17);
        // A quarter of the alignments get 0 to 99 added, so many of those are not powers of two.
        alignment = (std::size_t{1} << shift) + ((random() % 4 == 0) ? random() % 100 : 0);
        m = heap.memalign(n, alignment);
      } else {
        m = heap.malloc(n);
      }
      ASSERT_NE(m, nullptr) << n;
      const std::uintptr_t at = address(m);
      ASSERT_EQ(at % 16, 0u);
      if (alignment > 16) {
        // The heap must round an odd alignment up: for 100 this goes 32, 64, 128, and the address
        // must be a multiple of 128.
        std::size_t a = 32;
        while (a < alignment) a <<= 1;
        ASSERT_EQ(at % a, 0u) << alignment;
      }
      chunk* c = chunk_at(m);
      const bool direct = c->is_direct();
      const std::size_t usable = c->size() - (direct ? 16 : 8);
      ASSERT_GE(usable, n);
      // No overlap with the neighbours in address order.
      auto next = live.lower_bound(at);
      if (next != live.end()) {
        ASSERT_LE(at + usable, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.size, at);
      }
      const auto fill = static_cast<std::uint8_t>(random());
      std::memset(m, fill, n);
      live[at] = live_block{n, fill, direct, c->size()};
      if (direct) direct_bytes += c->size();
    } else if (op < 95) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(random() % live.size()));
      ASSERT_TRUE(verify(it->first, it->second));
      // A changed chunk size would mean that the block's header was overwritten while it was live.
      ASSERT_EQ(chunk_at(reinterpret_cast<void*>(it->first))->size(), it->second.chunk_size);
      if (it->second.direct) direct_bytes -= it->second.chunk_size;
      heap.free(reinterpret_cast<void*>(it->first));
      live.erase(it);
    } else if (op < 96) {
      heap.trim(random() % 100000);
    } else {
      // Free a run of neighbours in random order (exercises merges on both sides).
      for (int k = 0; k < 6 && !live.empty(); ++k) {
        auto it = live.begin();
        std::advance(it, static_cast<long>(random() % live.size()));
        if (it->second.direct) direct_bytes -= it->second.chunk_size;
        ASSERT_TRUE(verify(it->first, it->second));
        heap.free(reinterpret_cast<void*>(it->first));
        live.erase(it);
      }
    }
    if (step % 97 == 0) {
      const detail::check_result r = heap.check(direct_bytes);
      ASSERT_TRUE(r) << "step " << step << ": " << r.problem << " at " << r.where;
    }
  }
  for (auto& [at, b] : live) {
    ASSERT_TRUE(verify(at, b));
    heap.free(reinterpret_cast<void*>(at));
  }
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
  heap.trim(0);
  expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1u, 2u, 3u, 20261216u));

}  // namespace
}  // namespace kelto::container::test

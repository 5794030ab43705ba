// Long seeded sequences of every heap operation against a model of the live blocks: malloc,
// memalign, free, trim, allocation commands with all bit combinations, grow, shrink, bulk
// allocation of nodes and arrays, multidealloc of whole and partial chains, and mallopt. Every
// block keeps its contents (a block grown backwards holds what the caller moved into it), no two
// blocks overlap, the in-use counter always equals the model's sum of chunk sizes, and the
// heap's invariants hold throughout.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "heap_fixture.hpp"

namespace kelto::container::test {
namespace {

using detail::pad_request;

// What the model remembers of a block, under its address as the key in `live`. The size is a copy
// of the chunk header's, so a header that changes unasked shows up.
struct live_block {
  std::size_t content;  // leading bytes that hold `fill`
  std::uint8_t fill;
  // Kept here because the header can no longer be read once the block is freed, and forget still
  // needs it.
  bool direct;
  std::size_t chunk_size;
};

class CommandsModelTest : public HeapTest, public ::testing::WithParamInterface<unsigned> {
 protected:
  // Each random choice draws from this generator, so adding or removing one draw changes the rest
  // of the sequence for that seed.
  std::mt19937_64 random{GetParam()};
  // Ordered by address, so a block's neighbours in the map are its nearest live neighbours in
  // memory.
  std::map<std::uintptr_t, live_block> live;
  std::uint64_t model_in_use = 0;
  std::uint64_t direct_bytes = 0;
  // Addresses here may go stale, since other steps free or move the blocks; step_multidealloc
  // filters them against `live`.
  std::vector<std::vector<std::uintptr_t>> groups;  // blocks of earlier bulk calls

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); }
  // Mostly small sizes: 5% are 0, 55% up to 232, 37% from 233 to 20232, 2% from 20000 to 319999,
  // and 1% from 256 KiB to just under 1792 KiB.
  std::size_t pick_size() {
    const std::size_t kind = below(100);
    if (kind < 5) return 0;
    if (kind < 60) return below(233);
    if (kind < 97) return 233 + below(20000);
    if (kind < 99) return 20000 + below(300000);
    return 256 * 1024 + below(1536 * 1024);
  }
  // A chunk's size includes its overhead: malloc(40) gives a 48-byte chunk with 40 usable bytes.
  static std::size_t usable(void* m) {
    const chunk* c = chunk::of(m);
    return c->size() - (c->is_direct() ? 16 : 8);
  }

  ::testing::AssertionResult verify(std::uintptr_t at, const live_block& b) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
    // The stride grows with the offset: the first 64 bytes are all read, then every second byte,
    // from 128 every third, and so on. Large blocks stay cheap to check, but the loop can skip the
    // last byte, which is tested separately below.
    for (std::size_t i = 0; i < b.content; i += 1 + i / 64) {
      if (bytes[i] != b.fill) return ::testing::AssertionFailure() << "byte " << i << " changed";
    }
    if (b.content && bytes[b.content - 1] != b.fill)
      return ::testing::AssertionFailure() << "last byte changed";
    if (chunk::of(reinterpret_cast<void*>(at))->size() != b.chunk_size)
      return ::testing::AssertionFailure() << "chunk size changed";
    return ::testing::AssertionSuccess();
  }

  // A block enters the model: no overlap with its neighbours; its whole usable size is filled.
  ::testing::AssertionResult add(void* m) {
    const std::uintptr_t at = address(m);
    if (at % 16) return ::testing::AssertionFailure() << "misaligned block";
    const std::size_t n = usable(m);
    // The first live block at or above `at`. If the heap hands out an address that is still live,
    // next->first equals `at` and the overlap test catches that too.
    auto next = live.lower_bound(at);
    if (next != live.end() && at + n > next->first)
      return ::testing::AssertionFailure() << "overlaps the next block";
    if (next != live.begin()) {
      auto prev = std::prev(next);
      if (prev->first + usable(reinterpret_cast<void*>(prev->first)) > at)
        return ::testing::AssertionFailure() << "overlaps the previous block";
    }
    const auto fill = static_cast<std::uint8_t>(random());
    // Filling overwrites the link word of a block from a bulk call, so the caller must read the
    // link before it calls add.
    std::memset(m, fill, n);
    const chunk* c = chunk::of(m);
    live[at] = live_block{n, fill, c->is_direct(), c->size()};
    model_in_use += c->size();
    if (c->is_direct()) direct_bytes += c->size();
    return ::testing::AssertionSuccess();
  }
  // Uses recorded values only, so it may run after the block was freed. The iterator is invalid
  // afterwards.
  void forget(std::map<std::uintptr_t, live_block>::iterator it) {
    model_in_use -= it->second.chunk_size;
    if (it->second.direct) direct_bytes -= it->second.chunk_size;
    live.erase(it);
  }
  // Walks the map in linear time. The map must not be empty, or the result is end().
  std::map<std::uintptr_t, live_block>::iterator any_live() {
    auto it = live.begin();
    std::advance(it, static_cast<long>(below(live.size())));
    return it;
  }
  // The model's block grew or shrank where it lies (same start): its chunk size changes and its
  // contents are re-filled up to the new usable size.
  void resized(std::uintptr_t at) {
    live_block& b = live[at];
    const chunk* c = chunk::of(reinterpret_cast<void*>(at));
    // For a shrink the unsigned difference wraps and the sum still comes out right: going from 208
    // to 48 lowers the total by 160.
    model_in_use += c->size() - b.chunk_size;
    b.chunk_size = c->size();
    std::memset(reinterpret_cast<void*>(at), b.fill, usable(reinterpret_cast<void*>(at)));
    b.content = usable(reinterpret_cast<void*>(at));
  }

  void step_allocate();
  void step_command();
  void step_grow();
  void step_shrink();
  void step_nodes();
  void step_arrays();
  void step_multidealloc();
  void step_mallopt();
};

void CommandsModelTest::step_allocate() {
  const std::size_t n = pick_size();
  void* m;
  if (below(5) == 0) {
    // A power of two from 1 to 65536; a quarter of the time up to 99 is added, so values such as
    // 64 + 37 = 101 are tried as well.
    const std::size_t alignment = (std::size_t{1} << below(17)) + (below(4) == 0 ? below(100) : 0);
    m = heap.memalign(n, alignment);
  } else {
    m = heap.malloc(n);
  }
  ASSERT_NE(m, nullptr) << n;
  ASSERT_GE(usable(m), n);
  ASSERT_TRUE(add(m));
}

void CommandsModelTest::step_command() {
  static const std::size_t object_sizes[] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 20, 24, 32, 40, 48, 64};
  static const unsigned bits[] = {
      CMD_NEW_BLOCK, CMD_GROW_FORWARD, CMD_GROW_BACKWARD, CMD_SHRINK, CMD_SHRINK_PROBE, 0x10, 0x80};
  unsigned command = 0;
  for (unsigned b : bits)
    if (below(3) == 0) command |= b;
  // Either shrink bit turns the command into a shrink. Drawn alone they would do so in 5 of 9
  // commands; clearing them a quarter of the time leaves 5 of 12.
  if (below(4) == 0) command &= ~(CMD_SHRINK | CMD_SHRINK_PROBE);
  const bool shrink = (command & (CMD_SHRINK | CMD_SHRINK_PROBE)) != 0;
  // A quarter of the other commands pass no block to reuse. A shrink always needs one.
  auto it = live.empty() || (!shrink && below(4) == 0) ? live.end() : any_live();
  // Half of the growths look for a block after a free chunk, where a backward growth can work.
  for (int tries = 0; !shrink && it != live.end() && tries < 16 && below(2); ++tries) {
    const chunk* c = chunk::of(reinterpret_cast<void*>(it->first));
    // Stops at a block whose preceding chunk is free. The coin in the loop condition is tossed
    // again for each try, so long searches are rare.
    if (!c->prev_in_use() && !c->is_direct()) {
      if (below(4)) command |= CMD_GROW_BACKWARD;
      break;
    }
    it = any_live();
  }
  if (shrink && it == live.end()) return;
  void* reuse = it == live.end() ? nullptr : reinterpret_cast<void*>(it->first);
  if (reuse) {
    ASSERT_TRUE(verify(it->first, it->second));
  }
  const std::size_t s = object_sizes[below(std::size(object_sizes))];
  std::size_t limit, preferred;
  if (shrink) {
    preferred = below(usable(reuse) + 64);  // the size to shrink to
    // The two sizes swap roles: a shrink aims at `preferred` and `limit` normally lies at or above
    // it, while below, `limit` is the least a growth accepts and `preferred` normally lies at or
    // above it.
    limit = preferred + (below(8) == 0 ? 0 : below(300)) - (below(10) == 0 ? 5 : 0);
  } else {
    const std::size_t base = reuse ? usable(reuse) : 0;
    limit = base + (below(2) ? 1 + below(64) : below(below(2) ? 2000 : 40000));
    preferred = limit + (below(3) == 0 ? 0 : below(20000));
    if (below(20) == 0) preferred = limit - 1;  // fails at once
    // Rounds both down to multiples of the object size: with s = 8, 45 and 50 become 40 and 48.
    // This can make a failing pair valid (41 and 40 both become 40), so the checks below compare
    // the final values.
    if (s != 0 && below(4)) {
      limit -= limit % s;
      preferred -= preferred % s;
    }
  }
  const std::size_t old_usable = reuse ? usable(reuse) : 0;
  const std::size_t old_chunk = reuse ? chunk::of(reuse)->size() : 0;
  // A marker value, so that a result the heap did not write stands out.
  std::size_t received = 77;
  const kelto_cont_command_ret_impl r =
      heap.allocation_command(command, s, limit, preferred, &received, reuse);
  if (shrink) {
    ASSERT_EQ(r.in_place, 0);
    if (!r.block) {
      // A refused shrink still reports the block's present usable size.
      ASSERT_EQ(received, old_usable);
      ASSERT_EQ(chunk::of(reuse)->size(), old_chunk);
      return;
    }
    ASSERT_EQ(r.block, reuse);
    // The target is raised to at least 23 bytes, which pads to a 32-byte chunk. A `preferred` of
    // 100 gives a 112-byte chunk and 104 bytes received.
    const std::size_t nb = pad_request(std::max<std::size_t>(preferred, 23));
    ASSERT_EQ(received, nb - 8);
    // CMD_SHRINK wins when both bits are set. The probe alone reports the size it would reach and
    // leaves the chunk as it is.
    if (command & CMD_SHRINK) {
      ASSERT_EQ(chunk::of(reuse)->size(), nb);
      resized(it->first);
    } else {
      ASSERT_EQ(chunk::of(reuse)->size(), old_chunk);
    }
    return;
  }
  if (!r.block) {
    ASSERT_EQ(r.in_place, 0);
    if (reuse) {
      ASSERT_EQ(chunk::of(reuse)->size(), old_chunk);
    }
    const bool grew = reuse && (command & (CMD_GROW_FORWARD | CMD_GROW_BACKWARD));
    // A failed growth of a given block reports its present size, but only if the sizes were in
    // order; otherwise the answer is 0.
    ASSERT_EQ(received, preferred >= limit && grew ? old_usable : 0u);
    return;
  }
  ASSERT_GE(preferred, limit);
  ASSERT_EQ(received, usable(r.block));
  ASSERT_GE(received, limit);
  if (r.in_place) {
    ASSERT_NE(reuse, nullptr);
    if (r.block == reuse) {
      // The recorded chunk size is out of date here, so the present one is passed and only the
      // contents are really tested.
      ASSERT_TRUE(verify(it->first, live_block{it->second.content, it->second.fill, false,
                                               chunk::of(reuse)->size()}));
      auto next = live.upper_bound(it->first);
      if (next != live.end()) {
        ASSERT_LE(it->first + received, next->first);
      }
      resized(it->first);
    } else {
      // Backward: the block starts earlier, in the free space before the old one.
      ASSERT_LT(address(r.block), address(reuse));
      ASSERT_EQ(address(r.block) % 16, 0u);
      if (it != live.begin()) {
        auto prev = std::prev(it);
        ASSERT_LE(prev->first + usable(reinterpret_cast<void*>(prev->first)), address(r.block));
      }
      // Only the start moves, the end stays: a block at offset 160 with 104 usable bytes that
      // gains 64 in front starts at 96 with 168, and both end at 264.
      ASSERT_EQ(address(r.block) + received, address(reuse) + old_usable);
      // The heap has not moved anything yet: contents and old header must still be intact at the
      // old address. The new size less the distance moved is the old chunk size.
      ASSERT_TRUE(verify(
          it->first, live_block{it->second.content, it->second.fill, false,
                                chunk::of(r.block)->size() - (address(reuse) - address(r.block))}));
      // A copy, because forget erases the entry that `it` points to.
      const live_block moved = it->second;
      // The ranges overlap whenever the block moved by less than its contents, hence memmove. Only
      // these bytes count as content afterwards; the rest of the grown block is not filled.
      std::memmove(r.block, reuse, moved.content);
      forget(it);
      const chunk* c = chunk::of(r.block);
      live[address(r.block)] = live_block{moved.content, moved.fill, false, c->size()};
      model_in_use += c->size();
      ASSERT_TRUE(verify(address(r.block), live[address(r.block)]));
    }
    return;
  }
  // A new block; like a container, half of the time move the contents and free the old block.
  ASSERT_NE(r.block, reuse);
  // Inserting into a std::map keeps iterators valid, so `it` still names the old block below.
  ASSERT_TRUE(add(r.block));
  if (reuse && below(2)) {
    const live_block old = it->second;
    ASSERT_TRUE(verify(it->first, old));
    heap.free(reuse);
    forget(it);
  }
}

void CommandsModelTest::step_grow() {
  auto it = any_live();
  void* m = reinterpret_cast<void*>(it->first);
  const std::size_t old_chunk = it->second.chunk_size;
  // Half of the minimums already fit in the block, the others ask for up to 4999 bytes more than
  // it has.
  std::size_t minimum = below(2) ? below(usable(m) + 1) : usable(m) + below(5000);
  std::size_t maximum = minimum + below(20000);
  if (below(8) == 0) std::swap(minimum, maximum);  // maximum below minimum: never done
  if (below(30) == 0) maximum = ~std::size_t{0};
  std::size_t received = 77;
  const int ok = heap.grow(m, minimum, maximum, &received);
  if (maximum < minimum) {
    ASSERT_EQ(ok, 0);
  }
  ASSERT_TRUE(verify(it->first, live_block{std::min(it->second.content, usable(m)), it->second.fill,
                                           false, chunk::of(m)->size()}));
  if (!ok) {
    // Unlike a failed shrink, a failed grow leaves `received` untouched.
    ASSERT_EQ(received, 77u);
    ASSERT_EQ(chunk::of(m)->size(), old_chunk);
    return;
  }
  ASSERT_EQ(received, usable(m));
  ASSERT_GE(received, minimum);
  auto next = live.upper_bound(it->first);
  if (next != live.end()) {
    ASSERT_LE(it->first + received, next->first);
  }
  resized(it->first);
}

void CommandsModelTest::step_shrink() {
  auto it = any_live();
  void* m = reinterpret_cast<void*>(it->first);
  const std::size_t old_chunk = it->second.chunk_size;
  const std::size_t minimum = below(usable(m) + 50);
  // A tenth of the calls halve the maximum. A maximum under 23 must fail too, as the minimum is
  // raised to 23.
  const std::size_t maximum = below(10) == 0 ? minimum / 2 : minimum + below(500);
  const int commit = below(3) ? 1 : 0;
  std::size_t received = 77;
  const int ok = heap.shrink(m, minimum, maximum, &received, commit);
  if (!ok) {
    ASSERT_EQ(received, usable(m));
    ASSERT_EQ(chunk::of(m)->size(), old_chunk);
    return;
  }
  ASSERT_LE(std::max<std::size_t>(minimum, 23), maximum);
  ASSERT_EQ(received, pad_request(std::max<std::size_t>(minimum, 23)) - 8);
  if (commit) {
    ASSERT_EQ(chunk::of(m)->size(), received + 8);
    // Contents are checked only up to the new end, since the bytes cut off now belong to the heap.
    ASSERT_TRUE(verify(it->first, live_block{std::min(it->second.content, received),
                                             it->second.fill, false, received + 8}));
    resized(it->first);
  } else {
    // Without commit the call only reports the size it would reach.
    ASSERT_EQ(chunk::of(m)->size(), old_chunk);
  }
}

void CommandsModelTest::step_nodes() {
  const std::size_t count = below(200);
  const std::size_t element = below(25) == 0 ? 0 : 1 + below(below(4) ? 200 : 3000);
  std::size_t per_block;
  switch (below(4)) {
    case 0:
      per_block = ~std::size_t{0};
      break;
    case 1:
      // From 1 to count + 2, so the two highest values are invalid.
      per_block = 1 + below(count + 2);
      break;  // above count now and then: fails
    default:
      per_block = 0;
  }
  kelto_cont_memchain_impl chain{0, nullptr, nullptr};
  chain.last = &chain.root;
  const std::uint64_t before = heap.in_use();
  const int ok = heap.multialloc_nodes(count, element, per_block, &chain);
  // Bad arguments fail even when there is nothing to allocate: a count of 0 with per_block 1 must
  // return 0, but with per_block 0 and a valid element size it returns 1.
  const bool valid =
      element != 0 && (per_block == 0 || per_block == ~std::size_t{0} || per_block <= count);
  ASSERT_EQ(ok, valid ? 1 : 0) << count << " " << element << " " << per_block;
  if (!ok) {
    ASSERT_EQ(chain.count, 0u);
    ASSERT_EQ(chain.last, &chain.root);
    ASSERT_EQ(heap.in_use(), before);
    return;
  }
  ASSERT_EQ(chain.count, count);
  std::vector<std::uintptr_t> group;
  void* q = chain.root;
  for (std::size_t i = 0; i < count; ++i) {
    // Must be read before add fills the block and destroys the link.
    void* next = *static_cast<void**>(q);
    ASSERT_FALSE(chunk::of(q)->is_direct());
    ASSERT_GE(usable(q), element);
    ASSERT_TRUE(add(q));
    group.push_back(address(q));
    q = next;
  }
  ASSERT_EQ(q, nullptr);
  if (!group.empty()) groups.push_back(group);
}

void CommandsModelTest::step_arrays() {
  const std::size_t count = below(20);
  const std::size_t element = 1 + below(16);
  std::vector<std::size_t> lengths(count);
  for (auto& l : lengths) l = below(below(5) ? 40 : 2000);
  // The second draw is independent: all ones in 3 of 9 calls, 1 to 500 in 2 of 9, and 0 in 4 of 9.
  // Unlike for nodes, the value may exceed the count, and the call must succeed every time.
  const std::size_t per_block = below(3) == 0   ? ~std::size_t{0}
                                : below(3) == 0 ? 1 + below(500)
                                                : 0;
  kelto_cont_memchain_impl chain{0, nullptr, nullptr};
  chain.last = &chain.root;
  ASSERT_EQ(heap.multialloc_arrays(count, lengths.data(), element, per_block, &chain), 1);
  ASSERT_EQ(chain.count, count);
  std::vector<std::uintptr_t> group;
  void* q = chain.root;
  for (std::size_t i = 0; i < count; ++i) {
    void* next = *static_cast<void**>(q);
    // Blocks must come in the order of `lengths`, as each is measured against its own entry.
    ASSERT_GE(usable(q), lengths[i] * element);
    ASSERT_TRUE(add(q));
    group.push_back(address(q));
    q = next;
  }
  if (!group.empty()) groups.push_back(group);
}

void CommandsModelTest::step_multidealloc() {
  // Must hold no address twice, since each entry is released once. It may be empty if a whole
  // group is already gone; the chain then has count 0 and a null root.
  std::vector<std::uintptr_t> pick;
  const std::size_t mode = below(3);
  if (mode == 0 && !groups.empty()) {
    // What is left of an earlier bulk call, in its order or reversed.
    const std::size_t g = below(groups.size());
    for (std::uintptr_t at : groups[g])
      if (live.count(at)) pick.push_back(at);
    if (below(2)) std::reverse(pick.begin(), pick.end());
    groups.erase(groups.begin() + static_cast<long>(g));
  } else if (mode == 1) {
    // A run of blocks in address order (often neighbours), ascending, descending or shuffled.
    auto it = any_live();
    // Longer runs above 3000 live blocks bring the model back down.
    for (std::size_t n = 1 + below(live.size() > 3000 ? 200 : 12); n && it != live.end(); --n, ++it)
      pick.push_back(it->first);
    if (below(3) == 0) std::reverse(pick.begin(), pick.end());
    if (below(3) == 0) std::shuffle(pick.begin(), pick.end(), random);
  } else {
    for (std::size_t n = 1 + below(8); n; --n) {
      const std::uintptr_t at = any_live()->first;
      if (std::find(pick.begin(), pick.end(), at) == pick.end()) pick.push_back(at);
    }
  }
  kelto_cont_memchain_impl chain{0, nullptr, nullptr};
  chain.last = &chain.root;
  for (std::uintptr_t at : pick) {
    // The last chance to check the contents, because the link is written over the first bytes of
    // the block.
    ASSERT_TRUE(verify(at, live[at]));
    *chain.last = reinterpret_cast<void*>(at);
    chain.last = reinterpret_cast<void**>(at);
    ++chain.count;
  }
  *chain.last = nullptr;
  heap.multidealloc(&chain);
  for (std::uintptr_t at : pick) forget(live.find(at));
}

// Settings stay in force for the following steps, so no step may expect a result that depends on a
// threshold or the granularity.
void CommandsModelTest::step_mallopt() {
  switch (below(4)) {
    case 0: {
      static const int values[] = {0x200000, 0x10000, 0, -1};
      ASSERT_EQ(heap.mallopt(PARAM_TRIM_THRESHOLD, values[below(4)]), 1);
      break;
    }
    case 1: {
      static const int values[] = {0x40000, 0x20000, -1};
      ASSERT_EQ(heap.mallopt(PARAM_DIRECT_MAP_THRESHOLD, values[below(3)]), 1);
      break;
    }
    case 2: {
      static const int values[] = {0x10000, 0x20000, 4096};
      ASSERT_EQ(heap.mallopt(PARAM_GRANULARITY, values[below(3)]), 1);
      break;
    }
    default:
      ASSERT_EQ(heap.mallopt(PARAM_GRANULARITY, 3000), 0);
  }
}

TEST_P(CommandsModelTest, EveryOperationKeepsContentsCountsAndInvariants) {
  const int steps = 8000;
  for (int step = 0; step < steps; ++step) {
    const std::size_t op = below(100);
    // With fewer than 8 live blocks every step allocates, so the other steps can rely on any_live
    // finding one.
    if (op < 22 || live.size() < 8) {
      step_allocate();
    } else if (op < 40 && live.size() > 3000) {
      step_multidealloc();
    } else if (op < 40) {
      auto it = any_live();
      ASSERT_TRUE(verify(it->first, it->second));
      heap.free(reinterpret_cast<void*>(it->first));
      forget(it);
    } else if (op < 55) {
      step_command();
    } else if (op < 62) {
      step_grow();
    } else if (op < 68) {
      step_shrink();
    } else if (op < 74) {
      step_nodes();
    } else if (op < 78) {
      step_arrays();
    } else if (op < 88) {
      step_multidealloc();
    } else if (op < 90) {
      heap.trim(below(100000));
    } else if (op < 91) {
      step_mallopt();
    } else {
      // Extra frees, up to four in a step, offset the many blocks that one bulk allocation adds.
      for (int k = 0; k < 4 && !live.empty(); ++k) {
        auto it = any_live();
        ASSERT_TRUE(verify(it->first, it->second));
        heap.free(reinterpret_cast<void*>(it->first));
        forget(it);
      }
    }
    // A failed ASSERT only leaves the step function it is in, so the loop has to stop here itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(heap.in_use(), model_in_use) << "step " << step << " op " << op;
    // The counter is compared after every step, but the full check runs only 132 times in 8000
    // steps. It is given the bytes in directly mapped blocks as the model counts them.
    if (step % 61 == 0) {
      const detail::check_result r = heap.check(direct_bytes);
      ASSERT_TRUE(r) << "step " << step << ": " << r.problem << " at " << r.where;
    }
  }
  // Releases the survivors in address order, each checked one last time, so that the counter must
  // end at exactly 0.
  while (!live.empty()) {
    auto it = live.begin();
    ASSERT_TRUE(verify(it->first, it->second));
    heap.free(reinterpret_cast<void*>(it->first));
    forget(it);
  }
  EXPECT_EQ(heap.in_use(), 0u);
  expect_consistent();
  heap.trim(0);
  expect_consistent();
}

INSTANTIATE_TEST_SUITE_P(Seeds, CommandsModelTest, ::testing::Values(1u, 2u, 3u, 4u, 20261216u));

}  // namespace
}  // namespace kelto::container::test

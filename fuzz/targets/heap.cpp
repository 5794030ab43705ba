// A byte stream decoded into operations on a fresh private heap over the fake platform: malloc,
// free, memalign, trim, the allocation command with any bits, grow and shrink where a block lies,
// bulk allocation of nodes and arrays, bulk release and parameter changes, with the platform's
// memory requests and releases failing where the input says. A model of the live blocks checks
// that every block is usable for its size, aligned as asked, apart from every other block and
// unchanged until freed (a block grown backwards has its contents moved by the caller, as a real
// caller would); after each step the heap's structural check passes and the memory the heap holds
// from the platform is exactly what the platform has handed out and not had back. At the end
// everything is freed: nothing in use.
//
// Input: a sequence of operations, each an opcode byte followed by its operands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "fake_platform/fake_memory.hpp"
#include "fake_platform/fake_thread.hpp"
#include "fuzz_input.hpp"
#include "heap/heap.hpp"

namespace {

using kelto::container::detail::chunk;
using kelto::container::detail::heap;

using kelto::fuzz::reader;

struct live_block {
  std::size_t size;
  std::uint8_t fill;
  bool direct;
  std::size_t chunk_size;
};

[[noreturn]] void fail(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "heap model: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

// Sizes in four ranges: tiny and small-bin blocks, tree blocks, and blocks mapped on their own.
std::size_t pick_size(reader& in) {
  const unsigned kind = static_cast<unsigned>(in.number(1));
  const std::size_t raw = in.number(3);
  switch (kind % 4) {
    case 0:
      return raw % 256;
    case 1:
      return raw % 4096;
    case 2:
      return raw % 300000;
    default:
      return raw % (2u << 20);  // up to 2 MiB: direct mappings, beyond the threshold
  }
}

void check_block(std::uintptr_t at, const live_block& b) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
  for (std::size_t i = 0; i < b.size; i += 1 + i / 32)
    if (bytes[i] != b.fill) fail("block contents changed", at, i);
  if (b.size != 0 && bytes[b.size - 1] != b.fill) fail("block's last byte changed", at, b.size);
  if (chunk::of(bytes)->size() != b.chunk_size) fail("block's chunk size changed", at);
}

std::size_t usable_of(const void* m) {
  const chunk* c = chunk::of(m);
  return c->size() - (c->is_direct() ? 16 : 8);
}

class model {
 public:
  explicit model(heap& h) : heap_(h) {}

  // A new block of n bytes, or (kept != 0) a block whose first `kept` bytes already hold its
  // contents; the rest is filled.
  void add(void* m, std::size_t n, std::size_t alignment, std::uint8_t fill, std::size_t kept = 0) {
    const auto at = reinterpret_cast<std::uintptr_t>(m);
    if (at % 16 != 0) fail("block not 16-byte aligned", at);
    if (alignment > 16) {
      std::size_t a = 32;
      while (a < alignment) a <<= 1;
      if (at % a != 0) fail("block not aligned as asked", at, alignment);
    }
    chunk* c = chunk::of(m);
    const bool direct = c->is_direct();
    const std::size_t usable = usable_of(m);
    if (usable < n) fail("block smaller than asked", usable, n);
    auto next = live_.lower_bound(at);
    if (next != live_.end() && at + n > next->first) fail("overlaps the next block", at);
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size > at) fail("overlaps the previous block", at);
    }
    if (next != live_.end() && next->first == at) fail("handed out twice", at);
    if (kept < n) std::memset(static_cast<char*>(m) + kept, fill, n - kept);
    live_[at] = live_block{n, fill, direct, c->size()};
    if (direct) direct_bytes_ += c->size();
  }

  void free_at(std::size_t pick) {
    if (live_.empty()) return;
    void* m = at(pick);
    take(m);
    heap_.free(m);
  }

  // The live block that `pick` names (the model must not be empty).
  void* at(std::size_t pick) const {
    auto it = live_.begin();
    std::advance(it, static_cast<long>(pick % live_.size()));
    return reinterpret_cast<void*>(it->first);
  }
  // Puts back a block taken out, unchanged.
  void restore(void* m, const live_block& b) { add(m, b.size, 0, b.fill, b.size); }
  // Takes a live block out of the model, its contents checked, before the heap changes it.
  live_block take(void* m) {
    auto it = live_.find(reinterpret_cast<std::uintptr_t>(m));
    if (it == live_.end()) fail("not a live block", reinterpret_cast<std::uintptr_t>(m));
    check_block(it->first, it->second);
    const live_block b = it->second;
    if (b.direct) direct_bytes_ -= b.chunk_size;
    live_.erase(it);
    return b;
  }

  void verify(const char* after) {
    const kelto::container::detail::check_result r = heap_.check(direct_bytes_);
    if (!r) {
      std::fprintf(stderr, "heap check after %s: %s at %p\n", after, r.problem, r.where);
      std::abort();
    }
    for (const auto& [at, b] : live_) check_block(at, b);
    // Whatever the platform handed out and did not get back is what the heap accounts for.
    const std::size_t platform = kelto::fake::memory().live_bytes();
    if (platform != heap_.current_footprint())
      fail("footprint differs from the platform's", platform, heap_.current_footprint());
  }

  std::size_t count() const { return live_.size(); }
  bool empty() const { return live_.empty(); }
  void free_all() {
    while (!live_.empty()) free_at(0);
  }

 private:
  heap& heap_;
  std::map<std::uintptr_t, live_block> live_;
  std::uint64_t direct_bytes_ = 0;
};

// Request sizes for the commands: ordinary sizes, and now and then one at or past the limit.
std::size_t pick_request(reader& in) {
  switch (in.number(1) % 16) {
    case 0:
      return ~std::size_t{0};
    case 1:
      return kelto::container::vemalloc_request_limit;
    default:
      return pick_size(in);
  }
}

std::size_t pick_object_size(reader& in) {
  static constexpr std::size_t sizes[] = {0, 1, 2, 3, 4, 8, 12, 16, 24, 32, 40, 48, 96, 100};
  const unsigned k = static_cast<unsigned>(in.number(1));
  if (k >= std::size(sizes)) return in.number(2);
  return sizes[k];
}

// The allocation command with any bits: shrink or probe a live block, grow one forwards or
// backwards, or fall back to a new block.
void command(heap& h, model& live, reader& in, bool may_fail) {
  using namespace kelto::container;
  const auto bits = static_cast<unsigned>(in.number(1));
  const std::size_t object_size = pick_object_size(in);
  const std::size_t limit = pick_request(in);
  std::size_t preferred = pick_request(in);
  if (in.number(1) & 1) preferred = limit + preferred < limit ? limit : limit + preferred;
  const auto fill = static_cast<std::uint8_t>(in.number(1));
  const std::size_t pick = in.number(1);
  // A shrink needs a live block: a null one ends the process as a heap fault.
  void* reuse = (!live.empty() && (pick & 0x80)) ? live.at(pick) : nullptr;
  const bool shrinks = (bits & (CMD_SHRINK | CMD_SHRINK_PROBE)) != 0;
  if (shrinks && !reuse) return;
  if (live.count() >= 48 && (bits & CMD_NEW_BLOCK)) return;

  live_block old{};
  if (reuse) old = live.take(reuse);
  std::size_t received = 12345;
  const kelto_cont_command_ret_impl r =
      h.allocation_command(bits, object_size, limit, preferred, &received, reuse);

  if (shrinks) {
    std::size_t size = old.size;
    if (r.block) {
      if (r.block != reuse || r.in_place) fail("shrink returned another block");
      if (received < preferred || preferred > limit)
        fail("shrink gave the wrong size", received, preferred);
      if (bits & CMD_SHRINK) {
        if (received != usable_of(reuse)) fail("shrink reported another size", received);
        if (size > received) size = received;
      }
    }
    live.add(reuse, size, 0, old.fill, size);
    return;
  }
  if (!r.block) {
    // A failed growth reports the block's usable size; otherwise a failure reports 0.
    const bool grew =
        reuse && preferred >= limit && (bits & (CMD_GROW_FORWARD | CMD_GROW_BACKWARD));
    if (received != (grew ? usable_of(reuse) : 0))
      fail("a failed command reported a size", received);
    if ((bits & CMD_NEW_BLOCK) && !may_fail && preferred >= limit && limit < (2u << 20))
      fail("new block failed with memory available", limit, preferred);
    if (reuse) live.restore(reuse, old);
    return;
  }
  if (preferred < limit) fail("a command with preferred < limit succeeded", limit, preferred);
  if (received < limit) fail("command gave less than the limit", received, limit);
  if (received > usable_of(r.block)) fail("command reported more than the block has", received);
  if (r.in_place) {
    const auto from = reinterpret_cast<std::uintptr_t>(r.block);
    const auto was = reinterpret_cast<std::uintptr_t>(reuse);
    if (!reuse || from > was || from + received < was + old.size)
      fail("in-place growth does not cover the old block", from, was);
    if ((was - from) % 16 != 0) fail("backward growth broke the alignment", was - from);
    // The caller moves the contents to the new start.
    if (from != was) std::memmove(r.block, reuse, old.size);
    live.add(r.block, received, 0, old.fill, old.size);
    return;
  }
  if (!(bits & CMD_NEW_BLOCK)) fail("a new block without CMD_NEW_BLOCK");
  if (reuse) live.restore(reuse, old);
  live.add(r.block, received, 0, fill);
}

// Bulk allocation of equal nodes or of arrays of chosen lengths into a fresh chain.
void bulk_allocate(heap& h, model& live, reader& in, bool may_fail) {
  const unsigned shape = static_cast<unsigned>(in.number(1));
  const std::size_t count = 1 + in.number(1) % 16;
  const auto fill = static_cast<std::uint8_t>(in.number(1));
  std::size_t per_block;
  switch (in.number(1) % 4) {
    case 0:
      per_block = 0;
      break;
    case 1:
      per_block = ~std::size_t{0};
      break;
    default:
      per_block = 1 + in.number(1) % 20;
      break;
  }
  if (live.count() >= 48) return;
  kelto_cont_memchain_impl chain{0, nullptr, &chain.root};
  std::size_t sizes[16];
  int ok;
  bool refusable;
  if (shape & 1) {
    const std::size_t element = (shape & 2) ? 0 : in.number(2) % 5000;
    std::size_t lengths[16];
    for (std::size_t i = 0; i < count; ++i) {
      lengths[i] = in.number(1);
      sizes[i] = lengths[i] * element;
    }
    ok = h.multialloc_arrays(count, lengths, element, per_block, &chain);
    refusable = element == 0;
  } else {
    const std::size_t element = (shape & 2) ? 0 : in.number(2) % 3000;
    for (std::size_t i = 0; i < count; ++i) sizes[i] = element;
    ok = h.multialloc_nodes(count, element, per_block, &chain);
    refusable =
        element == 0 || (per_block != 0 && per_block != ~std::size_t{0} && count < per_block);
  }
  if (!ok) {
    if (chain.count != 0 || chain.root != nullptr || chain.last != &chain.root)
      fail("a failed bulk call changed the chain", chain.count);
    if (!may_fail && !refusable) fail("bulk allocation failed with memory available", count);
    return;
  }
  if (chain.count != count) fail("chain count differs", chain.count, count);
  void* blocks[16];
  void* q = chain.root;
  for (std::size_t i = 0; i < count; ++i) {
    if (!q) fail("chain shorter than its count", i);
    blocks[i] = q;
    if (i + 1 == count && chain.last != static_cast<void**>(q)) fail("chain end misplaced", i);
    q = *static_cast<void**>(q);
  }
  if (q) fail("chain longer than its count");
  for (std::size_t i = 0; i < count; ++i) live.add(blocks[i], sizes[i], 0, fill);
}

// Releases a few live blocks as one chain, in address order or reversed, so that neighbours
// are merged either way.
void bulk_release(heap& h, model& live, reader& in) {
  if (live.empty()) return;
  const std::size_t first = in.number(1);
  const std::size_t want = 1 + in.number(1) % 8;
  const bool reversed = in.number(1) & 1;
  std::size_t n = want < live.count() ? want : live.count();
  void* blocks[8];
  for (std::size_t i = 0; i < n; ++i) blocks[i] = live.at(first + i);
  if (reversed) std::reverse(blocks, blocks + n);
  for (std::size_t i = 0; i < n; ++i) live.take(blocks[i]);
  for (std::size_t i = 0; i + 1 < n; ++i) *static_cast<void**>(blocks[i]) = blocks[i + 1];
  *static_cast<void**>(blocks[n - 1]) = nullptr;
  kelto_cont_memchain_impl chain{n, blocks[0], static_cast<void**>(blocks[n - 1])};
  h.multidealloc(&chain);
}

// Parameter changes, known and unknown, with values inside what the fake platform can serve.
void mallopt(heap& h, reader& in) {
  using namespace kelto::container;
  const unsigned which = static_cast<unsigned>(in.number(1));
  const unsigned v = static_cast<unsigned>(in.number(1));
  int parameter;
  int value;
  int expected = 1;
  switch (which % 4) {
    case 0: {
      static constexpr int values[] = {-1, 0, 4096, 65536, 2 << 20, 123456};
      parameter = PARAM_TRIM_THRESHOLD;
      value = values[v % std::size(values)];
      break;
    }
    case 1: {
      // Powers of two of at least a page, and values that must be refused.
      static constexpr int values[] = {4096, 65536, 131072, 262144, 0, 3, 2048, 100000};
      parameter = PARAM_GRANULARITY;
      value = values[v % std::size(values)];
      expected = (v % std::size(values)) < 4 ? 1 : 0;
      break;
    }
    case 2: {
      static constexpr int values[] = {-1, 0, 4096, 65536, 0x40000, 1 << 20};
      parameter = PARAM_DIRECT_MAP_THRESHOLD;
      value = values[v % std::size(values)];
      break;
    }
    default:
      parameter = (which & 0x80) ? 0 : -4 - static_cast<int>(v);
      value = 1;
      expected = 0;
      break;
  }
  if (h.mallopt(parameter, value) != expected) fail("mallopt answered wrongly", which, v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& memory = kelto::fake::memory();
  memory.reset();
  kelto::fake::thread().reset();
  {
    auto h = std::make_unique<heap>();
    model live(*h);
    reader in(data, size);
    int steps = 0;
    while (!in.empty() && steps++ < 400) {
      const unsigned op = static_cast<unsigned>(in.number(1));
      // A request may fail only when the platform was told to fail one.
      const bool may_fail = memory.failing_allocations != 0;
      const char* name = "?";
      switch (op % 13) {
        case 0:
        case 1: {
          name = "malloc";
          const std::size_t n = pick_size(in);
          const auto fill = static_cast<std::uint8_t>(in.number(1));
          if (live.count() >= 48) break;
          if (void* m = h->malloc(n))
            live.add(m, n, 0, fill);
          else if (!may_fail)
            fail("malloc failed with memory available", n);
          break;
        }
        case 2: {
          name = "memalign";
          const std::size_t n = pick_size(in);
          const unsigned shift = static_cast<unsigned>(in.number(1));
          std::size_t alignment = std::size_t{1} << (shift % 20);
          if (shift & 0x80) alignment += in.number(1);  // not a power of two
          const auto fill = static_cast<std::uint8_t>(in.number(1));
          if (live.count() >= 48) break;
          if (void* m = h->memalign(n, alignment))
            live.add(m, n, alignment, fill);
          else if (!may_fail)
            fail("memalign failed with memory available", n, alignment);
          break;
        }
        case 3:
        case 4:
          name = "free";
          live.free_at(in.number(1));
          break;
        case 5:
          name = "trim";
          h->trim(in.number(3));
          break;
        case 6: {
          // The platform's next few memory requests fail; its releases fail or succeed.
          name = "platform script";
          const unsigned script = static_cast<unsigned>(in.number(1));
          memory.failing_allocations = script % 4;
          memory.failing_releases = (script & 0x80) != 0;
          break;
        }
        case 7: {
          name = "allocation command";
          command(*h, live, in, may_fail);
          break;
        }
        case 8: {
          name = "grow";
          if (live.empty()) break;
          void* m = live.at(in.number(1));
          const std::size_t minimum = pick_size(in);
          const std::size_t maximum = (in.number(1) & 1) ? minimum + pick_size(in) : pick_size(in);
          const live_block old = live.take(m);
          std::size_t received = 0;
          if (h->grow(m, minimum, maximum, &received)) {
            if (maximum < minimum) fail("grow succeeded with an empty range", minimum, maximum);
            if (received < minimum || received != usable_of(m))
              fail("grow gave the wrong size", received, minimum);
            live.add(m, received, 0, old.fill, old.size < received ? old.size : received);
          } else {
            if (chunk::of(m)->size() != old.chunk_size)
              fail("a failed grow changed the block", reinterpret_cast<std::uintptr_t>(m));
            live.restore(m, old);
          }
          break;
        }
        case 9: {
          name = "shrink";
          if (live.empty()) break;
          void* m = live.at(in.number(1));
          const std::size_t minimum = pick_size(in);
          const std::size_t maximum = (in.number(1) & 1) ? minimum + in.number(2) : pick_size(in);
          const int commit = static_cast<int>(in.number(1) & 1);
          const live_block old = live.take(m);
          std::size_t received = 0;
          const int ok = h->shrink(m, minimum, maximum, &received, commit);
          if (ok && (received < minimum || minimum > maximum))
            fail("shrink gave the wrong size", received, minimum);
          std::size_t size = old.size;
          if (ok && commit) {
            if (received != usable_of(m)) fail("shrink reported another size", received);
            if (size > received) size = received;
          }
          live.add(m, size, 0, old.fill, size);
          break;
        }
        case 10:
          name = "bulk allocation";
          bulk_allocate(*h, live, in, may_fail);
          break;
        case 11:
          name = "bulk release";
          bulk_release(*h, live, in);
          break;
        default: {
          name = "mallopt";
          mallopt(*h, in);
          break;
        }
      }
      live.verify(name);
    }
    memory.failing_allocations = 0;
    memory.failing_releases = false;
    live.free_all();
    if (h->in_use() != 0) fail("bytes still in use after everything was freed", h->in_use());
    live.verify("freeing everything");
    h->trim(0);
    live.verify("the last trim");
  }
  memory.reset();
  return 0;
}

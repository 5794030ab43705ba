// A byte stream decoded into operations on a fresh private heap over the fake platform: malloc,
// free, memalign and trim, with the platform's memory requests and releases failing where the
// input says. A model of the live blocks checks that every block is usable for its size, aligned
// as asked, apart from every other block and unchanged until freed; after each step the heap's
// structural check passes and the memory the heap holds from the platform is exactly what the
// platform has handed out and not had back. At the end everything is freed: nothing in use.
//
// Input: a sequence of operations, each an opcode byte followed by its operands.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "container/heap.hpp"
#include "fake_platform/fake_memory.hpp"
#include "fake_platform/fake_thread.hpp"
#include "fuzz_input.hpp"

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

class model {
 public:
  explicit model(heap& h) : heap_(h) {}

  void add(void* m, std::size_t n, std::size_t alignment, std::uint8_t fill) {
    const auto at = reinterpret_cast<std::uintptr_t>(m);
    if (at % 16 != 0) fail("block not 16-byte aligned", at);
    if (alignment > 16) {
      std::size_t a = 32;
      while (a < alignment) a <<= 1;
      if (at % a != 0) fail("block not aligned as asked", at, alignment);
    }
    chunk* c = chunk::of(m);
    const bool direct = c->is_direct();
    const std::size_t usable = c->size() - (direct ? 16 : 8);
    if (usable < n) fail("block smaller than asked", usable, n);
    auto next = live_.lower_bound(at);
    if (next != live_.end() && at + n > next->first) fail("overlaps the next block", at);
    if (next != live_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.size > at) fail("overlaps the previous block", at);
    }
    if (next != live_.end() && next->first == at) fail("handed out twice", at);
    std::memset(m, fill, n);
    live_[at] = live_block{n, fill, direct, c->size()};
    if (direct) direct_bytes_ += c->size();
  }

  void free_at(std::size_t pick) {
    if (live_.empty()) return;
    auto it = live_.begin();
    std::advance(it, static_cast<long>(pick % live_.size()));
    check_block(it->first, it->second);
    if (it->second.direct) direct_bytes_ -= it->second.chunk_size;
    heap_.free(reinterpret_cast<void*>(it->first));
    live_.erase(it);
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
  void free_all() {
    while (!live_.empty()) free_at(0);
  }

 private:
  heap& heap_;
  std::map<std::uintptr_t, live_block> live_;
  std::uint64_t direct_bytes_ = 0;
};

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
      switch (op % 7) {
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
        default: {
          // The platform's next few memory requests fail; its releases fail or succeed.
          name = "platform script";
          const unsigned script = static_cast<unsigned>(in.number(1));
          memory.failing_allocations = script % 4;
          memory.failing_releases = (script & 0x80) != 0;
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

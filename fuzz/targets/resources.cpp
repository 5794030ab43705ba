// The monotonic and pool resources over a recording upstream, driven by a byte stream: arbitrary
// sizes, alignments, options, deallocations, releases and upstream failures. Checked throughout:
// every block handed out is aligned as asked, keeps its contents, overlaps no other live block and
// lies inside memory the resource currently holds from upstream (or inside the caller's buffer);
// every upstream block is given back exactly once, with the size and alignment it was obtained
// with, and nothing is still held once the resource is gone. A request fails (std::bad_alloc) only
// when upstream failed during it or the request cannot be met; a failure changes no live block.
//
// Input: kind, then the options, then operations (an opcode byte and its operands).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "fuzz_input.hpp"
#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"

namespace {

namespace pmr = kelto::container::pmr;

[[noreturn]] void fail(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "resource model: %s (%llu, %llu)\n", what,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  std::abort();
}

using kelto::fuzz::reader;

// Hands out memory from the aligned global allocation functions and remembers every block, so
// that a block given back twice, with other sizes, or never, is seen. Fails on request.
class recording_upstream : public pmr::memory_resource {
 public:
  struct block {
    std::size_t bytes;
    std::size_t alignment;
  };
  std::map<std::uintptr_t, block> live;
  unsigned failing = 0;   // the next this-many requests throw std::bad_alloc
  unsigned failed = 0;    // requests refused so far
  std::size_t total = 0;  // bytes held

  ~recording_upstream() override {
    for (auto& [at, b] : live)
      ::operator delete (reinterpret_cast<void*>(at), std::align_val_t{b.alignment});
  }

  // Whether [p, p + n) lies inside one live upstream block.
  bool holds(const void* p, std::size_t n) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    auto it = live.upper_bound(at);
    if (it == live.begin()) return false;
    --it;
    const std::uintptr_t end = it->first + it->second.bytes;
    return at <= end && n <= end - at;
  }

 protected:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
      fail("upstream asked for alignment", alignment);
    if (failing != 0) {
      --failing;
      ++failed;
      throw std::bad_alloc();
    }
    if (bytes > (std::size_t{1} << 28)) {
      ++failed;
      throw std::bad_alloc();  // more than this process lends
    }
    const std::size_t a = alignment < 16 ? 16 : alignment;
    void* p = ::operator new (bytes == 0 ? 1 : bytes, std::align_val_t{a});
    live[reinterpret_cast<std::uintptr_t>(p)] = block{bytes, a};
    total += bytes;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    auto it = live.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == live.end())
      fail("upstream got back a block it does not hold", reinterpret_cast<std::uintptr_t>(p));
    const std::size_t a = alignment < 16 ? 16 : alignment;
    if (it->second.bytes != bytes || it->second.alignment != a)
      fail("upstream block given back with other sizes", bytes, it->second.bytes);
    total -= bytes;
    ::operator delete (p, std::align_val_t{a});
    live.erase(it);
  }
  bool do_is_equal(const pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

struct live_block {
  std::size_t bytes;
  std::size_t alignment;
  std::uint8_t fill;
};

enum class kind {
  monotonic,
  monotonic_sized,
  monotonic_buffer,
  unsynchronized_pool,
  synchronized_pool
};

std::size_t pick_size(reader& in) {
  const unsigned k = static_cast<unsigned>(in.number(1));
  const std::size_t raw = in.number(3);
  switch (k % 8) {
    case 0:
      return raw % 17;
    case 1:
    case 2:
      return raw % 256;
    case 3:
    case 4:
      return raw % 4200;
    case 5:
      return raw % 70000;
    case 6:
      return raw % (1u << 20);
    default:
      return SIZE_MAX - (raw % 4096);  // cannot be met
  }
}

std::size_t pick_alignment(reader& in) {
  const unsigned a = static_cast<unsigned>(in.number(1));
  if (a & 0x80) return 8 + (a & 0x7F) + 1;  // above 8, usually not a power of two
  return std::size_t{1} << (a % 13);        // 1 .. 4096
}

bool power_of_two(std::size_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  const auto k = static_cast<kind>(in.number(1) % 5);
  recording_upstream upstream;
  std::vector<unsigned char> caller_buffer;
  {
    std::unique_ptr<pmr::memory_resource> resource;
    pmr::monotonic_buffer_resource* monotonic = nullptr;
    pmr::unsynchronized_pool_resource* unsync = nullptr;
    pmr::synchronized_pool_resource* sync = nullptr;
    pmr::pool_options options;
    options.max_blocks_per_chunk = in.number(2);
    options.largest_required_pool_block = in.number(3);
    if (in.number(1) & 1)
      options.largest_required_pool_block = ~options.largest_required_pool_block;
    switch (k) {
      case kind::monotonic:
        resource = std::make_unique<pmr::monotonic_buffer_resource>(&upstream);
        break;
      case kind::monotonic_sized:
        resource = std::make_unique<pmr::monotonic_buffer_resource>(options.max_blocks_per_chunk,
                                                                    &upstream);
        break;
      case kind::monotonic_buffer:
        caller_buffer.resize(options.max_blocks_per_chunk % 5000);
        resource = std::make_unique<pmr::monotonic_buffer_resource>(
            caller_buffer.data(), caller_buffer.size(), &upstream);
        break;
      case kind::unsynchronized_pool:
        resource = std::make_unique<pmr::unsynchronized_pool_resource>(options, &upstream);
        break;
      case kind::synchronized_pool:
        resource = std::make_unique<pmr::synchronized_pool_resource>(options, &upstream);
        break;
    }
    const bool is_monotonic = k <= kind::monotonic_buffer;
    if (is_monotonic) monotonic = static_cast<pmr::monotonic_buffer_resource*>(resource.get());
    if (k == kind::unsynchronized_pool)
      unsync = static_cast<pmr::unsynchronized_pool_resource*>(resource.get());
    if (k == kind::synchronized_pool)
      sync = static_cast<pmr::synchronized_pool_resource*>(resource.get());
    if (!upstream.live.empty()) fail("construction obtained memory", upstream.live.size());

    std::map<std::uintptr_t, live_block> live;
    const auto inside_held_memory = [&](const void* p, std::size_t n) {
      if (upstream.holds(p, n)) return true;
      const auto* c = static_cast<const unsigned char*>(p);
      return !caller_buffer.empty() && c >= caller_buffer.data() &&
             c <= caller_buffer.data() + caller_buffer.size() &&
             n <= static_cast<std::size_t>(caller_buffer.data() + caller_buffer.size() - c);
    };
    const auto check_all = [&]() {
      for (const auto& [at, b] : live) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(at);
        for (std::size_t i = 0; i < b.bytes; i += 1 + i / 16)
          if (bytes[i] != b.fill) fail("block contents changed", at, i);
        if (!inside_held_memory(bytes, b.bytes))
          fail("block outside memory held from upstream", at, b.bytes);
      }
    };

    int steps = 0;
    while (!in.empty() && steps++ < 300) {
      const unsigned op = static_cast<unsigned>(in.number(1));
      switch (op % 8) {
        case 0:
        case 1:
        case 2: {
          const std::size_t n = pick_size(in);
          const std::size_t alignment = pick_alignment(in);
          const auto fill = static_cast<std::uint8_t>(in.number(1));
          const unsigned failed_before = upstream.failed;
          // An arena keeps the buffer size that a refused request raised: once it is beyond what
          // upstream lends, every request that needs a new buffer is refused.
          const bool arena_beyond_upstream =
              monotonic != nullptr && monotonic->next_buffer_size() > (std::size_t{1} << 28);
          void* p = nullptr;
          try {
            p = resource->allocate(n, alignment);
          } catch (const std::bad_alloc&) {
            const bool upstream_failed = upstream.failed != failed_before;
            const bool refused = n > (std::size_t{1} << 28) || arena_beyond_upstream ||
                                 (is_monotonic && alignment > 8) ||
                                 (alignment > 8 && !power_of_two(alignment));
            if (!upstream_failed && !refused) fail("request refused without cause", n, alignment);
            break;
          }
          // An arena without a current buffer answers a request for nothing with null.
          if (p == nullptr && n == 0 && is_monotonic) break;
          if (p == nullptr) fail("null for a request", n);
          const auto at = reinterpret_cast<std::uintptr_t>(p);
          if (is_monotonic && alignment > 8)
            fail("monotonic served an alignment above 8", alignment);
          if (alignment > 8 && !power_of_two(alignment))
            fail("served an impossible alignment", alignment);
          if (at % alignment != 0) fail("block not aligned as asked", at, alignment);
          if (!inside_held_memory(p, n)) fail("block outside memory held from upstream", at, n);
          if (n == 0) {
            resource->deallocate(p, n, alignment);  // zero bytes: nothing to overlap
            break;
          }
          auto next = live.lower_bound(at);
          if (next != live.end() && at + n > next->first) fail("overlaps the next block", at);
          if (next != live.begin() && std::prev(next)->first + std::prev(next)->second.bytes > at)
            fail("overlaps the previous block", at);
          std::memset(p, fill, n);
          live[at] = live_block{n, alignment, fill};
          break;
        }
        case 3:
        case 4: {
          const std::size_t pick = in.number(1);
          if (live.empty()) break;
          auto it = live.begin();
          std::advance(it, static_cast<long>(pick % live.size()));
          resource->deallocate(reinterpret_cast<void*>(it->first), it->second.bytes,
                               it->second.alignment);
          live.erase(it);
          break;
        }
        case 5:
          if (monotonic) monotonic->release();
          if (unsync) unsync->release();
          if (sync) sync->release();
          live.clear();
          // Everything but a pool resource's array of pools is back upstream.
          if (upstream.live.size() > (is_monotonic ? 0u : 1u))
            fail("release kept upstream blocks", upstream.live.size());
          break;
        default:
          upstream.failing = static_cast<unsigned>(in.number(1) % 4);
          break;
      }
      check_all();
    }
    upstream.failing = 0;
  }
  if (!upstream.live.empty())
    fail("upstream blocks never given back", upstream.live.size(), upstream.total);
  return 0;
}

// kelto_malloc's C interface (the c_* functions its exported names forward to) against the
// contract of the GNU C library, over a byte stream decoded into malloc, calloc, realloc,
// reallocarray, free, posix_memalign, aligned_alloc, memalign, valloc, pvalloc,
// malloc_usable_size and malloc_trim with sizes and alignments at every limit the allocator has
// (span classes, heap bins, the large-block threshold, the heap's request limit) and near SIZE_MAX,
// SIZE_MAX / 2 and PTRDIFF_MAX.
//
// Every request is either moderate (at most 48 MiB, alignment at most 16 MiB), which must
// succeed, or impossible (2^48 bytes or more, an alignment of 2^48 or more, a count * size that
// overflows), which must fail; sizes between the two are never drawn, since whether the system
// maps them is up to the machine. A failure must say ENOMEM or EINVAL as glibc does and leave a
// realloc'd block live and intact; a success must leave errno as it was, be aligned as asked (16
// at least), have malloc_usable_size at least the request (and the same on every later ask), be
// writable over all of it (sampled past 1 MiB) and overlap no other live block; calloc's bytes are
// zero and realloc keeps the old contents up to the smaller size. Every block's contents are
// checked when it is freed, resized or looked at, and all of them after malloc_trim. The heap's
// structure and the spans pass the allocator's own check after the last operation, and again
// once every block is freed.
//
// Where glibc 2.36 and kelto differ by design: aligned_alloc with an alignment that is not a power
// of two (0 included) fails with EINVAL, as the library documents and as glibc does from 2.38 on
// (2.36 takes it up to the next power of two, as memalign does).
//
// Input: a sequence of operations, each an opcode byte followed by its operands.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "fuzz_input.hpp"
#include "malloc/c_api.hpp"
#include "malloc/front.hpp"
#include "malloc/small_spans.hpp"
#include "malloc/thread_cache.hpp"

namespace {

namespace mi = kelto::malloc_impl;
using kelto::fuzz::reader;

constexpr int errno_sentinel = 0x6b6b;
constexpr std::size_t moderate_limit = std::size_t{48} << 20;
// Past the address space a Linux process on x86-64 or arm64 gets (47 or 48 bits) unless it asks
// for more with an address hint, which no allocator does.
constexpr std::size_t impossible_size = std::size_t{1} << 48;
constexpr std::size_t moderate_alignment = std::size_t{1} << 24;
constexpr std::size_t impossible_alignment = std::size_t{1} << 48;
// What the model keeps live at once; a request past either is not made.
constexpr std::size_t live_bytes_limit = std::size_t{256} << 20;
constexpr std::size_t live_blocks_limit = 512;

unsigned operation = 0;

[[noreturn]] void fail(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "malloc contract, operation %u: %s (%#llx, %#llx)\n", operation, what,
               static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  std::abort();
}

// Sizes: a base at a limit, plus a small signed offset scaled by a power of two. Offsets below 0
// from 0 give SIZE_MAX - k.
constexpr std::size_t size_bases[32] = {
    0,
    16,
    32,
    128,
    232,  // the heap's largest small request
    256,
    1024,
    4096,  // the largest span request
    8192,
    65536,   // a span
    262080,  // the large-block threshold counting the chunk's own words
    262144,
    1u << 20,
    2u << 20,   // the heap's trim threshold
    16u << 20,  // the largest kept mapping
    32u << 20,
    std::size_t{1} << 48,
    std::size_t{1} << 60,
    std::size_t{1} << 62,
    SIZE_MAX / 2,  // PTRDIFF_MAX
    SIZE_MAX / 2 + 1,
    SIZE_MAX / 2 + 2,
    SIZE_MAX / 3,
    SIZE_MAX - 4095,
    SIZE_MAX - 127,  // the heap's request limit
    0xFFFFFFFFFFFFFF80u - 32,
    SIZE_MAX - 65535,
    SIZE_MAX - (std::size_t{256} << 10),
    SIZE_MAX,
    17,
    15,
    4097,
};

std::size_t pick_size(reader& in) {
  static constexpr unsigned shifts[8] = {0, 0, 0, 0, 4, 8, 12, 16};
  const unsigned s = static_cast<unsigned>(in.number(1));
  const auto delta = static_cast<std::int8_t>(in.number(1));
  const std::size_t offset = static_cast<std::size_t>(static_cast<std::int64_t>(delta))
                             << shifts[s >> 5];
  return size_bases[s & 31] + offset;
}

// Alignments: powers of two, one more, one less (0, 1, 3, ..., PTRDIFF_MAX), and a few others;
// powers between 2^24 and 2^48 are not drawn (see the top).
std::size_t pick_alignment(reader& in) {
  static constexpr std::size_t others[16] = {0,
                                             24,
                                             40,
                                             48,
                                             96,
                                             3 * 4096,
                                             6000,
                                             SIZE_MAX,
                                             SIZE_MAX - 1,
                                             SIZE_MAX / 2 + 2,
                                             (SIZE_MAX / 2 + 1) | (SIZE_MAX / 4 + 1),
                                             SIZE_MAX / 4 + 2,
                                             (SIZE_MAX / 2 + 1) | 8,
                                             (std::size_t{1} << 20) | 8,
                                             65536 + 16,
                                             262144 - 64};
  const unsigned b = static_cast<unsigned>(in.number(1));
  unsigned e = b & 63;
  if (e > 24 && e < 48) e = 48 + e % 16;
  const std::size_t power = std::size_t{1} << e;
  switch (b >> 6) {
    case 0:
      return power;
    case 1:
      return power + 1;
    case 2:
      return power - 1;
    default:
      return others[b & 15];
  }
}

// How a request must end.
enum class outcome { success, enomem, einval, skip };

outcome of_size(std::size_t bytes) {
  if (bytes <= moderate_limit) return outcome::success;
  if (bytes >= impossible_size) return outcome::enomem;
  return outcome::skip;
}

outcome of_product(std::size_t count, std::size_t size, std::size_t& bytes) {
  if (__builtin_mul_overflow(count, size, &bytes)) return outcome::enomem;
  return of_size(bytes);
}

// memalign's alignment as glibc takes it: up to 16 the heap's own, else the next power of two;
// 0 for one above 2^63 (EINVAL).
std::size_t memalign_alignment(std::size_t alignment) {
  if (alignment > SIZE_MAX / 2 + 1) return 0;
  if (alignment <= 16) return 16;
  if (kelto::is_power_of_two(alignment)) return alignment;
  return std::size_t{1} << (64 - __builtin_clzll(alignment));
}

outcome of_aligned(std::size_t alignment, std::size_t bytes) {
  if (alignment >= impossible_alignment) return outcome::enomem;
  if (alignment > moderate_alignment) return outcome::skip;
  return of_size(bytes);
}

// A block's fill: byte i is fill + 29 * (i / 8), which repeats every 2 KiB; a copy moved by any
// amount but a multiple of 2 KiB shows. Written and compared a tile at a time (by memcpy and
// memcmp, which the fuzz build does not trace byte by byte).
constexpr std::size_t tile_bytes = 2048;

struct tile {
  std::uint8_t bytes[tile_bytes];
  explicit tile(std::uint8_t fill) {
    for (std::size_t i = 0; i < tile_bytes; ++i)
      bytes[i] = static_cast<std::uint8_t>(fill + 29 * (i >> 3));
  }
  tile() : bytes{} {}
};

void write_tiled(std::uint8_t* to, const tile& t, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < hi;) {
    const std::size_t offset = i % tile_bytes;
    const std::size_t n = std::min(tile_bytes - offset, hi - i);
    std::memcpy(to + i, t.bytes + offset, n);
    i += n;
  }
}

// The first byte in [lo, hi) that differs from the tile, or hi.
std::size_t compare_tiled(const std::uint8_t* from, const tile& t, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo; i < hi;) {
    const std::size_t offset = i % tile_bytes;
    const std::size_t n = std::min(tile_bytes - offset, hi - i);
    if (std::memcmp(from + i, t.bytes + offset, n) != 0) {
      while (from[i] == t.bytes[i % tile_bytes]) ++i;
      return i;
    }
    i += n;
  }
  return hi;
}

// The bytes of a block that are written and checked: all of a block up to 1 MiB; of a larger one,
// its first and last 64 KiB and 64 bytes of every 64 KiB between (a page each: touching every page
// of blocks of tens of MiB would cost most of the fuzzer's time in page faults).
template <typename F>
void visit(std::size_t n, F&& f) {
  constexpr std::size_t whole = std::size_t{1} << 20;
  constexpr std::size_t edge = 65536;
  if (n <= whole) {
    f(std::size_t{0}, n);
    return;
  }
  f(std::size_t{0}, edge);
  for (std::size_t p = edge; p < n - edge; p += edge) f(p, p + 64);
  f(n - edge, n);
}

struct live_block {
  std::size_t size;    // as requested
  std::size_t usable;  // malloc_usable_size when it was made
  std::uint8_t fill;
};

class model {
 public:
  ~model() {
    while (!blocks_.empty()) {
      auto it = blocks_.begin();
      check_contents(it->first, it->second, it->second.size);
      mi::c_free(reinterpret_cast<void*>(it->first));
      bytes_ -= it->second.size;
      blocks_.erase(it);
    }
  }

  bool room_for(std::size_t bytes) const {
    return blocks_.size() < live_blocks_limit && bytes <= live_bytes_limit - bytes_;
  }
  bool empty() const { return blocks_.empty(); }

  // A live block chosen by the input, or null when there is none (or the input says null).
  void* pick(reader& in, bool may_be_null) {
    const unsigned b = static_cast<unsigned>(in.number(1));
    if (blocks_.empty() || (may_be_null && b == 0xFF)) return nullptr;
    auto it = blocks_.begin();
    std::advance(it, b % blocks_.size());
    return reinterpret_cast<void*>(it->first);
  }

  const live_block& at(void* m) const { return blocks_.at(reinterpret_cast<std::uintptr_t>(m)); }

  // A block just handed out for `bytes` aligned to `alignment`: checked, filled and kept.
  void add(void* m, std::size_t bytes, std::size_t alignment, bool zeroed) {
    const auto at = reinterpret_cast<std::uintptr_t>(m);
    if (!m) fail("null for a request that must succeed", bytes, alignment);
    if (at % alignment != 0 || at % 16 != 0) fail("block misaligned", at, alignment);
    errno = errno_sentinel;
    const std::size_t usable = mi::c_malloc_usable_size(m);
    if (errno != errno_sentinel) fail("malloc_usable_size changed errno", errno);
    if (usable < bytes) fail("usable size below the request", usable, bytes);
    if (usable > SIZE_MAX - at) fail("block wraps around the address space", at, usable);
    auto next = blocks_.lower_bound(at);
    if (next != blocks_.end() && next->first == at) fail("a live block handed out again", at);
    if (next != blocks_.end() && next->first < at + usable)
      fail("block overlaps a live one after it", at, next->first);
    if (next != blocks_.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second.usable > at)
        fail("block overlaps a live one before it", at, prev->first);
    }
    auto* bytes_of = static_cast<std::uint8_t*>(m);
    if (zeroed) {
      static const tile zero;
      visit(bytes, [&](std::size_t b, std::size_t e) {
        const std::size_t i = compare_tiled(bytes_of, zero, b, e);
        if (i != e) fail("calloc's block not zero", at, i);
      });
    }
    const auto fill = static_cast<std::uint8_t>(++fills_);
    const tile t(fill);
    visit(usable, [&](std::size_t b, std::size_t e) { write_tiled(bytes_of, t, b, e); });
    blocks_.emplace(at, live_block{bytes, usable, fill});
    bytes_ += bytes;
  }

  // A live block's first `n` bytes as it was filled, and its usable size as it was.
  void check(void* m, std::size_t n) const {
    const live_block& b = at(m);
    errno = errno_sentinel;
    const std::size_t usable = mi::c_malloc_usable_size(m);
    if (errno != errno_sentinel) fail("malloc_usable_size changed errno", errno);
    if (usable != b.usable) fail("usable size of a live block changed", b.usable, usable);
    check_contents(reinterpret_cast<std::uintptr_t>(m), b, n);
  }

  void check_all() const {
    for (const auto& [at, b] : blocks_) check(reinterpret_cast<void*>(at), b.size);
  }

  // Forgets a block that was freed (or moved by realloc): its first `kept` bytes are returned.
  live_block remove(void* m) {
    auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(m));
    const live_block b = it->second;
    bytes_ -= b.size;
    blocks_.erase(it);
    return b;
  }

  // A block that realloc returned for `old`, which held `kept` bytes that must have come along.
  void moved(void* m, const live_block& old, std::size_t bytes) {
    const std::size_t kept = old.size < bytes ? old.size : bytes;
    if (m) check_contents(reinterpret_cast<std::uintptr_t>(m), old, kept);
    add(m, bytes, 16, false);
  }

 private:
  static void check_contents(std::uintptr_t at, const live_block& b, std::size_t n) {
    const auto* bytes_of = reinterpret_cast<const std::uint8_t*>(at);
    // Only the positions the fill wrote: those of the usable size, up to n.
    const tile t(b.fill);
    visit(b.usable, [&](std::size_t lo, std::size_t hi) {
      const std::size_t end = std::min(hi, n);
      if (lo >= end) return;
      const std::size_t i = compare_tiled(bytes_of, t, lo, end);
      if (i != end) fail("block contents changed", at, i);
    });
  }

  std::map<std::uintptr_t, live_block> blocks_;
  std::size_t bytes_ = 0;
  unsigned fills_ = 0;
};

// errno after a call that failed or succeeded as it must.
void expect_errno(outcome o, int seen, const char* call, std::size_t a, std::size_t b) {
  const int want = o == outcome::enomem ? ENOMEM : o == outcome::einval ? EINVAL : errno_sentinel;
  if (seen != want) {
    char what[96];
    std::snprintf(what, sizeof what, "%s: errno %d, expected %d", call, seen, want);
    fail(what, a, b);
  }
}

// The result of an allocating call with the outcome it must have.
void expect(model& live, outcome o, void* m, const char* call, std::size_t bytes,
            std::size_t alignment, bool zeroed = false) {
  const int seen = errno;
  if (o != outcome::success) {
    if (m) {
      char what[96];
      std::snprintf(what, sizeof what, "%s succeeded where it must fail", call);
      fail(what, bytes, alignment);
    }
  } else if (!m) {
    char what[96];
    std::snprintf(what, sizeof what, "%s failed where it must succeed", call);
    fail(what, bytes, alignment);
  }
  expect_errno(o, seen, call, bytes, alignment);
  if (m) live.add(m, bytes, alignment, zeroed);
}

std::size_t page() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// realloc and reallocarray once the new size is known: `o` is what it must come to.
void resize(model& live, void* old, std::size_t bytes, outcome o, const char* call,
            void* (*run)(void*, std::size_t, std::size_t), std::size_t count, std::size_t size) {
  if (!old) {
    if (o == outcome::success && !live.room_for(bytes)) return;
    errno = errno_sentinel;
    void* m = run(nullptr, count, size);
    expect(live, o, m, call, bytes, 16);
    return;
  }
  const live_block before = live.at(old);
  if (o == outcome::success && bytes > before.size && !live.room_for(bytes - before.size)) return;
  live.check(old, before.size);
  errno = errno_sentinel;
  void* m = run(old, count, size);
  const int seen = errno;
  if (o != outcome::success) {
    if (m) fail("resize succeeded where it must fail", bytes);
    expect_errno(o, seen, call, count, size);
    live.check(old, before.size);  // still live and intact
    return;
  }
  expect_errno(o, seen, call, count, size);
  if (bytes == 0) {
    // glibc's realloc(p, 0): p is freed, the answer is null, errno as it was.
    if (m) fail("resize to 0 returned a block", reinterpret_cast<std::uintptr_t>(m));
    live.remove(old);
    return;
  }
  if (!m) fail("resize failed where it must succeed", bytes);
  const live_block b = live.remove(old);
  live.moved(m, b, bytes);
}

void* run_realloc(void* m, std::size_t bytes, std::size_t) { return mi::c_realloc(m, bytes); }
void* run_reallocarray(void* m, std::size_t count, std::size_t size) {
  return mi::c_reallocarray(m, count, size);
}

void step(model& live, reader& in) {
  const unsigned op = static_cast<unsigned>(in.number(1)) % 13;
  switch (op) {
    case 0: {  // malloc
      const std::size_t n = pick_size(in);
      const outcome o = of_size(n);
      if (o == outcome::skip || (o == outcome::success && !live.room_for(n))) return;
      errno = errno_sentinel;
      void* m = mi::c_malloc(n);
      expect(live, o, m, "malloc", n, 16);
      return;
    }
    case 1: {  // calloc
      const std::size_t count = pick_size(in);
      const std::size_t size = pick_size(in);
      std::size_t n = 0;
      const outcome o = of_product(count, size, n);
      if (o == outcome::skip || (o == outcome::success && !live.room_for(n))) return;
      errno = errno_sentinel;
      void* m = mi::c_calloc(count, size);
      expect(live, o, m, "calloc", n, 16, true);
      return;
    }
    case 2: {  // realloc
      void* old = live.pick(in, true);
      const std::size_t n = pick_size(in);
      const outcome o = of_size(n);
      if (o == outcome::skip) return;
      resize(live, old, n, o, "realloc", run_realloc, n, 0);
      return;
    }
    case 3: {  // reallocarray
      void* old = live.pick(in, true);
      const std::size_t count = pick_size(in);
      const std::size_t size = pick_size(in);
      std::size_t n = 0;
      const outcome o = of_product(count, size, n);
      if (o == outcome::skip) return;
      resize(live, old, n, o, "reallocarray", run_reallocarray, count, size);
      return;
    }
    case 4: {  // free
      void* m = live.pick(in, true);
      if (m) {
        live.check(m, live.at(m).size);
        live.remove(m);
      }
      errno = errno_sentinel;
      mi::c_free(m);
      if (errno != errno_sentinel) fail("free changed errno", errno);
      return;
    }
    case 5: {  // posix_memalign
      const std::size_t alignment = pick_alignment(in);
      const std::size_t n = pick_size(in);
      outcome o = of_aligned(alignment, n);
      if (!kelto::is_power_of_two(alignment) || alignment % sizeof(void*) != 0) o = outcome::einval;
      if (o == outcome::skip || (o == outcome::success && !live.room_for(n))) return;
      void* const untouched = &live;
      void* m = untouched;
      errno = errno_sentinel;
      const int r = mi::c_posix_memalign(&m, alignment, n);
      const int seen = errno;
      const int want = o == outcome::success ? 0 : o == outcome::enomem ? ENOMEM : EINVAL;
      if (r != want) fail("posix_memalign's answer", static_cast<std::size_t>(r), alignment);
      if (r != 0) {
        // errno is not part of posix_memalign's contract on failure (glibc sets it on ENOMEM).
        if (m != untouched) fail("failed posix_memalign changed *result", alignment, n);
        return;
      }
      if (seen != errno_sentinel) fail("posix_memalign changed errno on success", seen);
      live.add(m, n, alignment, false);
      return;
    }
    case 6:    // aligned_alloc
    case 7: {  // memalign
      const std::size_t alignment = pick_alignment(in);
      const std::size_t n = pick_size(in);
      const std::size_t taken = memalign_alignment(alignment);
      outcome o = taken == 0 ? outcome::einval : of_aligned(taken, n);
      if (op == 6 && !kelto::is_power_of_two(alignment)) o = outcome::einval;
      if (o == outcome::skip || (o == outcome::success && !live.room_for(n))) return;
      errno = errno_sentinel;
      void* m = op == 6 ? mi::c_aligned_alloc(alignment, n) : mi::c_memalign(alignment, n);
      expect(live, o, m, op == 6 ? "aligned_alloc" : "memalign", n, taken == 0 ? 16 : taken);
      return;
    }
    case 8:    // valloc
    case 9: {  // pvalloc
      const std::size_t n = pick_size(in);
      const outcome o = of_size(n);
      if (o == outcome::skip || (o == outcome::success && !live.room_for(n + page()))) return;
      errno = errno_sentinel;
      void* m = op == 8 ? mi::c_valloc(n) : mi::c_pvalloc(n);
      // pvalloc's block holds whole pages.
      const std::size_t usable =
          op == 9 && o == outcome::success ? (n + page() - 1) & ~(page() - 1) : n;
      expect(live, o, m, op == 8 ? "valloc" : "pvalloc", usable, page());
      return;
    }
    case 10: {  // malloc_usable_size
      void* m = live.pick(in, true);
      if (m) {
        live.check(m, live.at(m).size);
        return;
      }
      errno = errno_sentinel;
      if (mi::c_malloc_usable_size(nullptr) != 0) fail("malloc_usable_size(NULL) is not 0");
      if (errno != errno_sentinel) fail("malloc_usable_size(NULL) changed errno", errno);
      return;
    }
    case 11: {  // malloc_trim
      const std::size_t pad = pick_size(in);
      errno = errno_sentinel;
      const int r = mi::c_malloc_trim(pad);
      if (r != 0 && r != 1) fail("malloc_trim's answer", static_cast<std::size_t>(r), pad);
      if (errno != errno_sentinel) fail("malloc_trim changed errno", errno, pad);
      live.check_all();
      return;
    }
    default: {  // realloc(p, 0) of a live block
      void* old = live.pick(in, false);
      if (old) resize(live, old, 0, outcome::success, "realloc", run_realloc, 0, 0);
      return;
    }
  }
}

// The heap's structural check (segments, bins, counters) and the walk of this thread's spans and
// the abandoned ones, as KELTO_MALLOC_CHECK runs them at exit.
void check_allocator() {
  mi::lock_heap();
  const kelto::container::detail::check_result heap = mi::malloc_heap.check();
  mi::unlock_heap();
  if (!heap) fail(heap.problem, reinterpret_cast<std::uintptr_t>(heap.where));
  const void* where = nullptr;
  if (const char* problem = mi::check_spans(mi::current_cache, &where))
    fail(problem, reinterpret_cast<std::uintptr_t>(where));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reader in(data, size);
  {
    model live;
    for (operation = 0; !in.empty(); ++operation) step(live, in);
    check_allocator();
  }
  check_allocator();
  return 0;
}

// Large blocks in mappings of their own, with a small set of recently freed mappings kept for
// reuse. No system call is made under a lock: the kept set has a lock of its own, held only to
// add or take an entry.
#include "malloc/large_blocks.hpp"

#include <time.h>

#include <cstdint>

#include "common/compiler.hpp"
#include "heap/heap.hpp"
#include "malloc/allocator.hpp"
#include "malloc/front.hpp"
#include "malloc/page_map.hpp"
#include "platform/linux/memory.hpp"
#include "platform/thread.hpp"

namespace kelto::malloc_impl {
namespace {

using container::detail::chunk;
namespace os = platform::linux_memory;

// Freed mappings are kept, up to a bound in bytes, as ranges of address space whose pages stay
// with the process: a request takes the smallest range that holds it, cut to size (what is left
// stays kept), and a freed block joins the kept ranges beside it. A program that makes and drops
// big arrays in turn then touches fresh pages only when its largest array grows. The bound
// follows the blocks the program frees, twice the largest so far (8 to 64 MiB), so that a
// program of smaller blocks keeps little: kept pages are memory, and fork() copies their tables.
// Ranges that have not been wanted for a second, and the oldest when the bound is reached, go
// back to the system.
constexpr unsigned kept_limit = 16;
constexpr std::size_t kept_byte_floor = std::size_t{8} << 20;
constexpr std::size_t kept_byte_limit = std::size_t{64} << 20;
constexpr std::uint64_t kept_nanoseconds = 1000000000;
// The figures the malloc guide gives of large blocks.
static_assert(large_threshold == 256 * 1024 && kept_limit == 16);
static_assert(kept_byte_floor == 8 * 1024 * 1024 && kept_byte_limit == 64 * 1024 * 1024);
static_assert(kept_nanoseconds == 1000000000);

struct kept_mapping {
  char* base;
  std::size_t length;
  std::uint64_t since;
};

kept_mapping kept[kept_limit];
unsigned kept_count = 0;  // read without the lock to skip it when nothing is kept
std::size_t kept_bytes = 0;
std::size_t kept_budget = kept_byte_floor;  // under the kept lock
std::uint32_t kept_lock = 0;

// Held over a few instructions, never over a system call; a waiter yields at once.
void take_kept_lock() noexcept {
  spin::lock(&kept_lock, spin::yield_wait<platform::yield_processor>{});
}

// Allocating threads let a fork() that announced itself pass, as they do at the heap lock: a
// thread that takes and gives the lock back in a loop would otherwise keep winning it.
void lock_kept() noexcept {
  let_forks_pass();
  take_kept_lock();
}

void unlock_kept() noexcept { spin::unlock(&kept_lock); }

std::uint64_t now() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Entry i leaves the set (kept lock held); the caller owns the mapping.
kept_mapping take_locked(unsigned i) noexcept {
  const kept_mapping m = kept[i];
  kept[i] = kept[--kept_count];
  kept_bytes -= m.length;
  return m;
}

char* map_marked(std::size_t length) noexcept {
  void* m = os::map_pages(length);
  if (!m) return nullptr;
  if (!mark_large(m, length, true)) {
    os::unmap_pages(m, length);
    return nullptr;
  }
  return static_cast<char*>(m);
}

// Out of the page map before it leaves the process: no other allocator's block can then lie in a
// page the map calls this allocator's.
void unmap_marked(char* base, std::size_t length) noexcept {
  mark_large_start(base, false);
  mark_large(base, length, false);
  os::unmap_pages(base, length);
}

// The chunk of a block `lead` bytes into a mapping, laid out as the heap lays out a directly
// mapped one. The mapping's first word holds the lead too (it is the chunk's own prev_size when
// the lead is 0), and its start bit says that the block is live: a free finds the mapping from the
// pointer and must come back to the same pointer.
void* lay_out(char* base, std::size_t length, std::size_t lead) noexcept {
  chunk* p = container::detail::lay_out_direct_chunk(base, length, lead);
  *reinterpret_cast<std::size_t*>(base) = lead;
  mark_large_start(base, true);
  return p->block();
}

// Bytes of a mapping for `bytes` at `alignment`, 0 when that is more than any mapping can hold.
std::size_t length_for(std::size_t bytes, std::size_t alignment) noexcept {
  const std::size_t page = page_size();
  const std::size_t lead = alignment > 16 ? alignment - 16 : 0;
  std::size_t length;
  // Near SIZE_MAX every step may wrap: a wrapped length would map a small block for a huge request.
  if (bytes >= container::detail::request_limit || compiler::add_overflows(bytes, lead, &length) ||
      compiler::add_overflows(length, 48 + page - 1, &length))
    return 0;
  return length & ~(page - 1);
}

// The smallest kept range that holds `length` bytes, cut to them when enough is left over to
// serve another large block; none (null base) when no range is large enough.
kept_mapping take_kept(std::size_t length) noexcept {
  kept_mapping taken{};
  if (compiler::atomic_load(&kept_count, std::memory_order_relaxed) == 0) return taken;
  lock_kept();
  unsigned best = kept_limit;
  for (unsigned i = 0; i < kept_count; ++i) {
    const std::size_t l = kept[i].length;
    if (l >= length && (best == kept_limit || l < kept[best].length)) best = i;
  }
  if (best != kept_limit) {
    kept_mapping& m = kept[best];
    if (m.length - length >= large_threshold) {
      taken = kept_mapping{m.base, length, m.since};
      m.base += length;
      m.length -= length;
      kept_bytes -= length;
    } else {
      taken = take_locked(best);
    }
  }
  unlock_kept();
  return taken;
}

// Keeps the range [base, base + length) of a freed block, joined with the kept ranges beside it;
// what the bound leaves no room for (the oldest ranges, or the joined range itself) is given
// back. No system call under the lock.
void keep_or_release(char* base, std::size_t length) noexcept {
  kept_mapping released[kept_limit + 1];
  unsigned n = 0;
  const std::uint64_t t = now();
  lock_kept();
  if (2 * length > kept_budget)
    kept_budget = 2 * length < kept_byte_limit ? 2 * length : kept_byte_limit;
  for (unsigned i = 0; i < kept_count;) {
    if (kept[i].base + kept[i].length == base) {
      base = kept[i].base;
      length += take_locked(i).length;
    } else if (base + length == kept[i].base) {
      length += take_locked(i).length;
    } else {
      ++i;
    }
  }
  if (length > kept_budget) {
    released[n++] = kept_mapping{base, length, t};
  } else {
    while (kept_count == kept_limit || kept_bytes + length > kept_budget) {
      unsigned oldest = 0;
      for (unsigned i = 1; i < kept_count; ++i)
        if (kept[i].since < kept[oldest].since) oldest = i;
      released[n++] = take_locked(oldest);
    }
    kept[kept_count++] = kept_mapping{base, length, t};
    kept_bytes += length;
  }
  unlock_kept();
  for (unsigned i = 0; i < n; ++i) unmap_marked(released[i].base, released[i].length);
}

}  // namespace

void* large_allocate(std::size_t bytes, std::size_t alignment, bool& zeroed) noexcept {
  const std::size_t length = length_for(bytes, alignment);
  if (length == 0) return nullptr;
  release_stale_mappings();
  const kept_mapping reused = take_kept(length);
  char* base = reused.base;
  std::size_t mapped = reused.length;
  zeroed = base == nullptr;
  if (!base) {
    mapped = length;
    base = map_marked(length);
    if (!base) return nullptr;
  }
  const std::uintptr_t a = alignment > 16 ? alignment : 16;
  const std::uintptr_t block = (reinterpret_cast<std::uintptr_t>(base) + 16 + a - 1) & ~(a - 1);
  return lay_out(base, mapped, block - 16 - reinterpret_cast<std::uintptr_t>(base));
}

bool is_live_large_block(const void* block) noexcept {
  const chunk* p = chunk::of(block);
  // The tag's page too must be a large block's before it is read.
  if (kind_of(p) != block_kind::large || !p->is_direct()) return false;
  const std::size_t lead = p->prev_size;
  const char* base = reinterpret_cast<const char*>(p) - lead;
  if (base > reinterpret_cast<const char*>(p) ||
      (reinterpret_cast<std::uintptr_t>(base) & (page_size() - 1)) != 0 ||
      !starts_large_block(base))
    return false;
  return *reinterpret_cast<const std::size_t*>(base) == lead;
}

void large_release(void* block) noexcept {
  if (!is_live_large_block(block))
    corruption("double free or invalid pointer (large block)", block);
  chunk* p = chunk::of(block);
  char* base = reinterpret_cast<char*>(p) - p->prev_size;
  const std::size_t length = container::detail::direct_mapping_length(p);
  // No longer live: a second release of the block finds no start.
  mark_large_start(base, false);
  p->size_flags |= container::detail::prev_used;
  if (length > kept_byte_limit) {
    unmap_marked(base, length);
    return;
  }
  release_stale_mappings();
  keep_or_release(base, length);
}

void* large_grow(void* block, std::size_t bytes) noexcept {
  chunk* p = chunk::of(block);
  const std::size_t lead = p->prev_size;
  char* base = reinterpret_cast<char*>(p) - lead;
  const std::size_t old_length = container::detail::direct_mapping_length(p);
  // Room for half as much again: address space only until the block uses it.
  const std::size_t want = bytes < container::detail::request_limit / 2 ? bytes + bytes / 2 : bytes;
  std::size_t with_lead;
  if (compiler::add_overflows(lead, want, &with_lead)) return nullptr;
  const std::size_t length = length_for(with_lead, 16);
  if (length == 0 || length <= old_length) return nullptr;
  if (os::resize_pages(base, old_length, length)) {
    if (mark_large(base + old_length, length - old_length, true))
      return lay_out(base, length, lead);
    os::resize_pages(base, length, old_length);  // shrinking where it lies cannot fail
    return nullptr;
  }
  // Moved into a mapping made for it, whose pages the old ones replace.
  char* target = map_marked(length);
  if (!target) return nullptr;
  mark_large_start(base, false);
  mark_large(base, old_length, false);
  if (!os::move_pages(base, old_length, length, target)) {
    mark_large(base, old_length, true);  // its leaves exist: cannot fail
    mark_large_start(base, true);
    unmap_marked(target, length);
    return nullptr;
  }
  return lay_out(target, length, lead);
}

void large_shrink(void* block, std::size_t bytes) noexcept {
  chunk* p = chunk::of(block);
  const std::size_t lead = p->prev_size;
  char* base = reinterpret_cast<char*>(p) - lead;
  const std::size_t old_length = container::detail::direct_mapping_length(p);
  std::size_t with_lead;
  if (compiler::add_overflows(lead, bytes, &with_lead)) return;
  const std::size_t length = length_for(with_lead, 16);
  if (length == 0 || length >= old_length) return;
  // The block's end moves first (its closing words lie past the bytes the caller keeps); the
  // pages after it leave the block as a freed block's do.
  lay_out(base, length, lead);
  release_stale_mappings();
  keep_or_release(base + length, old_length - length);
}

bool release_kept_mappings() noexcept {
  bool released = false;
  for (;;) {
    lock_kept();
    if (kept_count == 0) {
      unlock_kept();
      return released;
    }
    const kept_mapping m = take_locked(0);
    unlock_kept();
    unmap_marked(m.base, m.length);
    released = true;
  }
}

void release_stale_mappings() noexcept {
  if (compiler::atomic_load(&kept_count, std::memory_order_relaxed) == 0) return;
  const std::uint64_t t = now();
  for (;;) {
    lock_kept();
    unsigned i = 0;
    while (i < kept_count && t - kept[i].since < kept_nanoseconds) ++i;
    if (i == kept_count) {
      unlock_kept();
      return;
    }
    const kept_mapping m = take_locked(i);
    unlock_kept();
    unmap_marked(m.base, m.length);
  }
}

void kept_mappings_lock() noexcept { take_kept_lock(); }

void kept_mappings_unlock() noexcept { unlock_kept(); }

}  // namespace kelto::malloc_impl

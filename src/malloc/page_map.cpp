// The page map, and the heap backend that keeps it: every mapping the heap obtains or releases
// passes through it, and so does every mapping of a large block. Writers change bits with atomic
// operations and install a leaf with a compare-exchange; readers are lock-free.
#include "malloc/page_map.hpp"

#include <cstdint>
#include <initializer_list>

#include "common/compiler.hpp"
#include "platform/diagnostics.hpp"
#include "platform/error.hpp"
#include "platform/memory.hpp"
#include "platform/linux/memory.hpp"
#include "platform/thread.hpp"

namespace kelto::malloc_impl {
namespace {

// 64 KiB of page bits, 4 KiB of span bits, 64 KiB of large bits and 64 KiB of start bits per leaf
// (address space: a page of it is touched only where mappings lie).
constexpr std::size_t leaf_bytes = 3 * (leaf_pages / 8) + leaf_granules / 8;

}  // namespace

// Leaves are made on first use and never given back. The root is zero at load (1 MiB of
// address space that stays untouched outside the regions in use).
std::uint64_t* leaves[leaf_count];

namespace {

std::uint64_t* leaf_for(std::uintptr_t address, bool make) noexcept {
  std::uint64_t** slot = &leaves[address >> leaf_shift];
  std::uint64_t* leaf = compiler::atomic_load(slot, std::memory_order_acquire);
  if (leaf || !make) return leaf;
  void* fresh = platform::linux_memory::map_pages(leaf_bytes);
  if (!fresh) return nullptr;
  leaf = static_cast<std::uint64_t*>(fresh);
  std::uint64_t* seen = nullptr;
  if (compiler::atomic_compare_exchange(slot, &seen, leaf, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
    return leaf;
  platform::linux_memory::unmap_pages(fresh, leaf_bytes);  // another thread made this leaf first
  return seen;
}

}  // namespace

namespace {

bool mark_pages(void* base, std::size_t size, bool on, bool large) noexcept {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t last = first + size - 1;  // size > 0
  if ((last >> address_bits) != 0 || last < first) return false;
  if (on) {
    for (std::uintptr_t a = first >> leaf_shift; a <= (last >> leaf_shift); ++a) {
      if (!leaf_for(a << leaf_shift, true)) return false;
    }
  }
  for (std::uintptr_t page = first >> page_shift; page <= (last >> page_shift); ++page) {
    std::uint64_t* leaf = leaf_for(page << page_shift, false);
    const std::size_t bit = page & (leaf_pages - 1);
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    if (!leaf) continue;  // clearing a page no mapping ever marked
    for (std::size_t offset : {std::size_t{0}, leaf_large_offset}) {
      if (offset != 0 && !large) break;
      if (on)
        compiler::atomic_fetch_or(&leaf[offset + (bit >> 6)], mask, std::memory_order_relaxed);
      else
        compiler::atomic_fetch_and(&leaf[offset + (bit >> 6)], ~mask, std::memory_order_relaxed);
    }
  }
  return true;
}

}  // namespace

bool mark(void* base, std::size_t size, bool on) noexcept {
  return mark_pages(base, size, on, false);
}

bool mark_large(void* base, std::size_t size, bool on) noexcept {
  return mark_pages(base, size, on, true);
}

namespace {

// Sets or clears bit `bit` of the bitmap at `offset` words into the leaf of `address`, which the
// page's own bit made.
void set_leaf_bit(std::uintptr_t address, std::size_t offset, std::size_t bit, bool on) noexcept {
  std::uint64_t* word = &leaf_for(address, false)[offset + (bit >> 6)];
  const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
  if (on)
    compiler::atomic_fetch_or(word, mask, std::memory_order_release);
  else
    compiler::atomic_fetch_and(word, ~mask, std::memory_order_release);
}

}  // namespace

void mark_large_start(void* base, bool on) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(base);
  set_leaf_bit(a, leaf_start_offset, (a >> page_shift) & (leaf_pages - 1), on);
}

void mark_span(void* granule, bool on) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(granule);
  set_leaf_bit(a, leaf_page_words, (a >> granule_shift) & (leaf_granules - 1), on);
}

void* map_granules(std::size_t count) noexcept {
  constexpr std::size_t granule = std::size_t{1} << granule_shift;
  const std::size_t size = count * granule;
  void* base =
      platform::linux_memory::map_aligned_pages(size, granule, std::size_t{1} << page_shift);
  if (!base) return nullptr;
  if (!mark(base, size, true)) {
    platform::linux_memory::unmap_pages(base, size);
    return nullptr;
  }
  // Spans from the start, used or not: a free of a pointer into one is judged by its span.
  for (std::size_t i = 0; i < count; ++i) mark_span(static_cast<char*>(base) + i * granule, true);
  return base;
}

void unmap_granules(void* base, std::size_t count) noexcept {
  const std::size_t size = count << granule_shift;
  for (std::size_t i = 0; i < count; ++i)
    mark_span(static_cast<char*>(base) + (i << granule_shift), false);
  mark(base, size, false);
  platform::linux_memory::unmap_pages(base, size);
}

namespace {

// A mapping that cannot be entered in the map is given back, and the call fails as if the
// system had refused it.
void* map_and_mark(std::size_t size, unsigned options) noexcept {
  void* base = platform::map(size, options);
  if (base && !mark(base, size, true)) {
    platform::unmap(base, size);
    platform::set_last_error(platform::error_not_enough_memory);
    return nullptr;
  }
  return base;
}

// The pages leave the map before the mapping leaves the process, so that no other allocator's
// block can ever lie in a page the map still calls the heap's.
bool unmark_and_unmap(void* base, std::size_t size) noexcept {
  mark(base, size, false);
  const bool released = platform::unmap(base, size);
  if (!released) mark(base, size, true);
  return released;
}

}  // namespace

const container::detail::heap_backend page_map_backend{platform::get_memory_traits,
                                                       map_and_mark,
                                                       unmark_and_unmap,
                                                       platform::whole_mapping_size,
                                                       spin::slow_lock_with<lock_wait>,
                                                       platform::tick_count,
                                                       platform::sleep_ms,
                                                       platform::write_standard_error};

}  // namespace kelto::malloc_impl

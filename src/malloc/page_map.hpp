// Which memory is the heap's own: one bit per 4 KiB page of the address space, set while the page
// belongs to a mapping the heap obtained from the platform layer (a segment or a directly mapped
// block). The allocator asks it about every pointer it is given back, so that a block from another
// allocator never reaches the heap's release path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"
#include "common/spin_lock.hpp"
#include "heap/heap.hpp"
#include "platform/thread.hpp"

namespace kelto::malloc_impl {

// x86-64's user address space under Linux: below 2^47 (2^48 covers it with room) unless a mapping
// asks for more, and pages of 4 KiB. Another architecture needs both looked at again.
#if !defined(__x86_64__)
#error "kelto_malloc's page map assumes x86-64: user addresses below 2^48, pages of 4 KiB or more"
#endif
inline constexpr unsigned page_shift = 12;    // 4 KiB: no mapping of the system is finer
inline constexpr unsigned leaf_shift = 31;    // one leaf covers 2 GiB of address space ...
inline constexpr unsigned address_bits = 48;  // ... of the 256 TiB a process can map
inline constexpr std::size_t leaf_pages = std::size_t{1} << (leaf_shift - page_shift);
inline constexpr std::size_t leaf_count = std::size_t{1} << (address_bits - leaf_shift);

// One bit per page; null where no page of the heap ever was. After a leaf's page bits come its
// span bits: one per 64 KiB granule, set while the granule holds a span of small blocks (or memory
// mapped for spans); then a bit per page set while the page belongs to a large block's mapping,
// and a bit per page set on the first page of a mapping whose large block is live.
extern std::uint64_t* leaves[leaf_count];

inline constexpr unsigned granule_shift = 16;
inline constexpr std::size_t leaf_page_words = leaf_pages / 64;
inline constexpr std::size_t leaf_granules = std::size_t{1} << (leaf_shift - granule_shift);
inline constexpr std::size_t leaf_large_offset = leaf_page_words + leaf_granules / 64;
inline constexpr std::size_t leaf_start_offset = leaf_large_offset + leaf_page_words;

// What a pointer given back to the allocator is: another allocator's block (or none at all), a
// place in a segment of the heap, in a large block's mapping, or in a span.
enum class block_kind { foreign, chunk, large, span_block };

namespace page_bits {
inline bool test(const std::uint64_t* leaf, std::size_t offset, std::size_t bit) noexcept {
  return (compiler::atomic_load(&leaf[offset + (bit >> 6)], std::memory_order_relaxed) >>
          (bit & 63)) &
         1;
}
}  // namespace page_bits

inline block_kind kind_of(const void* p) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  if ((a >> address_bits) != 0) return block_kind::foreign;
  const std::uint64_t* leaf =
      compiler::atomic_load(&leaves[a >> leaf_shift], std::memory_order_acquire);
  if (!leaf) return block_kind::foreign;
  const std::size_t granule = (a >> granule_shift) & (leaf_granules - 1);
  if ((compiler::atomic_load(&leaf[leaf_page_words + (granule >> 6)], std::memory_order_relaxed) >>
       (granule & 63)) &
      1)
    return block_kind::span_block;
  const std::size_t bit = (a >> page_shift) & (leaf_pages - 1);
  if (!page_bits::test(leaf, 0, bit)) return block_kind::foreign;
  return page_bits::test(leaf, leaf_large_offset, bit) ? block_kind::large : block_kind::chunk;
}

// Whether the page at `base` starts the mapping of a live large block.
inline bool starts_large_block(const void* base) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(base);
  if ((a >> address_bits) != 0) return false;
  const std::uint64_t* leaf =
      compiler::atomic_load(&leaves[a >> leaf_shift], std::memory_order_acquire);
  return leaf && page_bits::test(leaf, leaf_start_offset, (a >> page_shift) & (leaf_pages - 1));
}

// Memory for spans: `count` granules of 64 KiB, aligned to 64 KiB, entered in the page map; null
// when the system has none. Spans are made and given back outside every lock.
void* map_granules(std::size_t count) noexcept;
// Gives back `count` granules from `base`, which map_granules made (a part of what it made too).
void unmap_granules(void* base, std::size_t count) noexcept;

// Sets or clears the span bit of the granule at `granule` (64 KiB aligned, in a marked page).
void mark_span(void* granule, bool on) noexcept;

// Sets or clears the bits of every page that [base, base + size) touches. Fails (changing
// nothing) only when a leaf cannot be made, which marking may need and clearing never does.
bool mark(void* base, std::size_t size, bool on) noexcept;
// The same for the pages of a large block's mapping: its page bits and its large bits.
bool mark_large(void* base, std::size_t size, bool on) noexcept;
// Sets or clears the start bit of the page at `base` (a page of a marked mapping).
void mark_large_start(void* base, bool on) noexcept;

// How this library's locks wait (the heap lock and the span lists' lock): a waiter spins a little
// and then yields the processor, instead of sleeping 50 ms after 64 attempts as kelto_container's
// heap does, which would stall every thread of a busy program for whole scheduler ticks.
using lock_wait = spin::pause_then_yield<128, platform::yield_processor>;

// The platform layer's memory services, entering every mapping in the page map and taking it out
// again, with lock_wait as the heap lock's waiter.
extern const container::detail::heap_backend page_map_backend;

// A pointer that is no live block of this allocator, or its own state found corrupt: one line to
// standard error through the backend, then abort().
[[noreturn]] inline void corruption(const char* check, const void* where) noexcept {
  container::detail::report_corruption(page_map_backend, check, where);
}

}  // namespace kelto::malloc_impl

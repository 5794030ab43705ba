// The one way into a heap's private state from outside the heap: a snapshot of its bins,
// segments, top, spare, counters and parameters, and a few switches that tests need to put a
// heap into a state that is hard to reach through the entry points. Tests, the fuzz targets and
// kelto_malloc's exit check read a heap through it; nothing else reaches past heap's interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"
#include "heap/heap.hpp"

namespace kelto::container::detail {

// A heap as it was when the snapshot was taken. The segment head is a copy; the records of older
// segments it leads to live in the heap's memory.
struct heap_snapshot {
  std::uint32_t small_map;
  std::uint32_t tree_map;
  chunk* spare;
  std::uint64_t spare_size;
  chunk* top;
  std::uint64_t top_size;
  char* lowest_address;
  std::uint64_t trim_check;
  std::uint64_t release_countdown;
  std::uint64_t footprint;
  std::uint64_t peak_footprint;
  std::uint64_t in_use;
  std::uint32_t flags;
  std::uint32_t lock;
  std::uint32_t global_lock;
  heap_params params;
  segment_record segments;
  std::size_t segment_count;  // 0 before the first segment

  bool direct_maps_allowed() const noexcept { return (flags & flag_direct_maps) != 0; }
};

class heap_inspector {
 public:
  // Takes no lock: the caller holds the heap lock or knows that no other thread uses the heap.
  static heap_snapshot snapshot(const heap& h) noexcept {
    heap_snapshot s{};
    s.small_map = h.small_map;
    s.tree_map = h.tree_map;
    s.spare = h.spare;
    s.spare_size = h.spare_size;
    s.top = h.top;
    s.top_size = h.top_size;
    s.lowest_address = h.lowest_address;
    s.trim_check = h.trim_check;
    s.release_countdown = h.release_countdown;
    s.footprint = h.current_footprint();
    s.peak_footprint = h.peak_footprint;
    s.in_use = h.in_use();
    s.flags = compiler::atomic_load(&h.flags, std::memory_order_relaxed);
    s.lock = compiler::atomic_load(&h.lock_word, std::memory_order_relaxed);
    s.global_lock = compiler::atomic_load(&h.global_lock, std::memory_order_relaxed);
    s.params.stamp = compiler::atomic_load(&h.params.stamp, std::memory_order_acquire);
    s.params.page_size = h.page_size();
    s.params.granularity = h.granularity();
    s.params.direct_map_threshold = h.direct_map_threshold();
    s.params.trim_threshold = h.trim_threshold();
    s.segments = h.segments;
    if (h.top) {
      for (const segment_record* r = &h.segments; r; r = r->next) ++s.segment_count;
    }
    return s;
  }

  // Direct mappings on or off, as a bulk call switches them for its span.
  static void allow_direct_maps(heap& h, bool on) noexcept {
    if (on)
      compiler::atomic_fetch_or(&h.flags, flag_direct_maps, std::memory_order_relaxed);
    else
      compiler::atomic_fetch_and(&h.flags, ~flag_direct_maps, std::memory_order_relaxed);
  }
  // Frees of tree-sized chunks left before the next scan for wholly free segments.
  static void set_release_countdown(heap& h, std::uint64_t frees) noexcept {
    h.release_countdown = frees;
  }
  // Holds or frees the heap's lock word directly, as another thread would.
  static void set_lock_word(heap& h, std::uint32_t value) noexcept {
    compiler::atomic_store(&h.lock_word, value, std::memory_order_relaxed);
  }
};

}  // namespace kelto::container::detail

// Statistics, the check entry point and the tuning of the heap's parameters.
#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "heap/heap.hpp"

namespace kelto::container::detail {

// Visits every chunk of every segment from its first chunk up to the top, an end marker or the
// segment's end. Directly mapped chunks belong to no segment and are never visited.
template <class Visit>
void heap::walk_chunks(Visit visit) noexcept {
  heap& h = *this;
  for (segment_record* s = &h.segments; s; s = s->next) {
    char* const base = s->base;
    char* const end = s->end();
    char* at = base + align_offset(base);
    if (at < base) continue;
    while (at < end) {
      chunk* p = reinterpret_cast<chunk*>(at);
      if (p == h.top || p->size_flags == end_marker) break;
      visit(p);
      char* next = at + p->size();
      if (next <= at) break;  // a step that does not advance ends the walk
      at = next;
    }
  }
}

kelto_cont_malloc_stats_impl heap::malloc_stats() noexcept {
  ensure_initialized();
  lock();
  kelto_cont_malloc_stats_impl stats{0, 0, 0};
  if (top) {
    // The record of direct mappings, once it has a mapping of its own, is no block.
    std::size_t used_bytes = footprint - top_size - segment_tail - direct_table_bytes();
    walk_chunks([&](chunk* p) {
      if (!p->is_used()) used_bytes -= p->size();
    });
    stats = {peak_footprint, footprint, used_bytes};
  }
  unlock();
  return stats;
}

std::size_t heap::allocated_memory() noexcept {
  ensure_initialized();
  lock();
  std::size_t result = 0;
  if (top) {
    std::size_t free_bytes = top_size + segment_tail + direct_table_bytes();
    std::size_t free_count = 1;
    walk_chunks([&](chunk* p) {
      if (p->is_free()) {
        free_bytes += p->size();
        ++free_count;
      }
    });
    // Many free chunks between small blocks could charge more than the footprint holds: the
    // measure stops at zero instead of wrapping to a huge size.
    const std::size_t charged = free_bytes + segment_tail * (free_count - 1);
    result = footprint > charged ? footprint - charged : 0;
  }
  unlock();
  return result;
}

int heap::mallopt(int parameter, int value) noexcept {
  ensure_initialized();
  const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  switch (parameter) {
    case PARAM_TRIM_THRESHOLD:
      compiler::atomic_store(&params.trim_threshold, widened, std::memory_order_relaxed);
      return 1;
    case PARAM_GRANULARITY:
      if (!is_power_of_two(widened) || widened < page_size()) return 0;
      compiler::atomic_store(&params.granularity, widened, std::memory_order_relaxed);
      return 1;
    case PARAM_DIRECT_MAP_THRESHOLD:
      compiler::atomic_store(&params.direct_map_threshold, widened, std::memory_order_relaxed);
      return 1;
    default:
      return 0;
  }
}

}  // namespace kelto::container::detail

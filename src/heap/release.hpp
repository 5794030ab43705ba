// The release path's fast part, inline: heap::free and heap::free_block run it out of line, and a
// forwarding function (vemalloc_free) gets it with the heap's address known, without a call.
#pragma once

#include "heap/asan_view.hpp"
#include "heap/heap.hpp"

namespace kelto::container::detail {

inline bool heap::in_segment(const void* p) const noexcept {
  if (KELTO_LIKELY(segments.holds(p))) return true;
  for (const segment_record* s = segments.next; s; s = s->next) {
    if (s->holds(p)) return true;
  }
  return false;
}

inline bool heap::overlaps_free_ends(const chunk* p, std::size_t size) const noexcept {
  const auto overlaps = [&](const chunk* free_chunk, std::size_t free_size) {
    return free_chunk &&
           reinterpret_cast<const char*>(p) <
               reinterpret_cast<const char*>(free_chunk) + free_size &&
           reinterpret_cast<const char*>(free_chunk) < reinterpret_cast<const char*>(p) + size;
  };
  return overlaps(top, top_size) || overlaps(spare, spare_size);
}

// The chunk right before the top joins it; a caller's free may then give the top's end back.
template <bool FromCaller>
inline void heap::absorb_into_top(chunk* p, std::size_t s) noexcept {
  top_size += s;
  top = p;
  p->size_flags = top_size | prev_used;
  if constexpr (FromCaller) {
    if (top_size > trim_check) shrink_top(0);
  }
}

inline void heap::release_block(void* block) noexcept {
  if (!block) return;
  chunk* p = chunk::of(block);
  if (below_heap(p) || p->is_free()) corruption("double free or invalid pointer", block);
  // In a segment no tag says "directly mapped": such a tag is the zero words of an interior
  // pointer, or a header overwritten.
  if (p->is_direct()) corruption("invalid pointer (no chunk's tag)", block);
  const std::size_t s = p->size();
  // A block that lies in the top or the spare was freed before and merged into them: its stale
  // tag may still look live, but the heap's own state says otherwise.
  if (overlaps_free_ends(p, s)) corruption("double free (block in the top or the spare)", block);
  count_out(s);
  // The commonest case first: a block between an in-use chunk and the top joins the top.
  chunk* next = p->plus(s);
  if (p->prev_in_use() && next == top && next > p) {
    hide_free_chunk(p, s);
    absorb_into_top<true>(p, s);
    return;
  }
  merge_and_file<true>(p, s);
}

inline void heap::release(void* block) noexcept {
  if (!block) return;
  lock();
  chunk* p = chunk::of(block);
  if (KELTO_LIKELY(in_segment(p))) {
    release_block(block);
    unlock();
    return;
  }
  // Outside every segment only a live direct mapping may lie, which the heap's record confirms
  // before its tag is read (a block freed twice is no longer recorded).
  const direct_mapping m = take_direct(p);
  unlock();
  if (!m.base) corruption("double free or invalid pointer", block);
  unmap_direct(p, m);
}

}  // namespace kelto::container::detail

// The heap's boundary with the system: segments and direct mappings from its backend's map, their
// layout, and the return of memory through its unmap.
#include "common/compiler.hpp"
#include "heap/asan_view.hpp"
#include "heap/heap.hpp"
#include "platform/memory.hpp"

namespace kelto::container::detail {

namespace {

// n taken up to a multiple of unit (a power of two); 0 on overflow.
inline std::size_t round_up(std::size_t n, std::size_t unit) noexcept {
  if (n > ~std::size_t{0} - (unit - 1)) return 0;
  return (n + unit - 1) & ~(unit - 1);
}

inline chunk* first_chunk(char* base) noexcept {
  chunk* p = reinterpret_cast<chunk*>(base);
  return p->plus(align_offset(p));
}

}  // namespace

void heap::add_footprint(std::uint64_t bytes) noexcept {
  const std::uint64_t now = footprint + bytes;
  compiler::atomic_store(&footprint, now, std::memory_order_relaxed);
  if (now > peak_footprint) peak_footprint = now;
}

segment_record* heap::segment_holding(const void* p) noexcept {
  for (segment_record* s = &segments; s; s = s->next) {
    if (s->holds(p)) return s;
  }
  return nullptr;
}

void* heap::grow_heap(std::size_t nb, bool defer_maps) noexcept {
  ensure_initialized();
  if ((flags & flag_direct_maps) && nb >= direct_map_threshold() && top_size != 0) {
    // The entry point that asked for deferral maps the block itself, after the lock.
    if (defer_maps) {
      deferred_map = nb;
      return nullptr;
    }
    if (void* m = map_direct(nb)) return m;
  }
  return grow_segments(nb);
}

void* heap::grow_segments(std::size_t nb) noexcept {
  const std::size_t size = round_up(nb + 96, granularity());
  if (size <= nb) return nullptr;
  char* base = static_cast<char*>(backend->map(size, platform::map_aligned));
  if (!base) return nullptr;
  hide_bytes(base, size);
  add_footprint(size);

  if (!top) {
    if (!lowest_address || lowest_address > base) lowest_address = base;
    segments = segment_record{base, size, nullptr, segment_from_system};
    release_countdown = release_scan_interval;
    for (unsigned i = 0; i < bin_count; ++i) {
      chunk* h = small_head(i);
      h->next_free = h->prev_free = h;
    }
    set_top(reinterpret_cast<chunk*>(base), size - segment_tail);
  } else {
    segment_record* s = &segments;
    while (s && s->end() != base) s = s->next;
    if (s && s->holds(top)) {
      s->size += size;
      set_top(top, top_size + size);
    } else {
      if (base < lowest_address) lowest_address = base;
      s = &segments;
      while (s && s->base != base + size) s = s->next;
      if (s) {
        char* old_base = s->base;
        s->base = base;
        s->size += size;
        return merge_below_segment(base, old_base, nb);
      }
      attach_segment(base, size);
    }
  }
  if (nb < top_size) return split_top(nb);
  return nullptr;
}

// Segments grow the heap upwards: direct mappings are asked for at high addresses, away from the
// segments, so that the segments have room to grow into. They need no alignment beyond the page.
void* heap::map_direct(std::size_t nb) noexcept {
  const std::size_t size = direct_map_size(nb);
  if (size == 0) return nullptr;
  char* m = static_cast<char*>(backend->map(size, platform::map_high));
  if (!m) return nullptr;
  void* block = lay_out_direct(m, size);
  if (!register_direct(m, size)) {
    backend->unmap(m, size);
    return nullptr;
  }
  return block;
}

std::size_t heap::direct_map_size(std::size_t nb) const noexcept {
  const std::size_t size = round_up(nb + 63, granularity());
  return size <= nb ? 0 : size;
}

// Writes the tag and the end markers (a page fault at each end of a fresh mapping); touches no
// heap state, so it may run without the lock.
void* heap::lay_out_direct(char* m, std::size_t size) noexcept {
  hide_bytes(m, size);
  return lay_out_direct_chunk(m, size, align_offset(m))->block();
}

// Index of the first record whose base is above p.
std::size_t heap::direct_index_after(const void* p) noexcept {
  const direct_mapping* records = direct_records();
  std::size_t lo = 0, hi = direct_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (records[mid].base <= static_cast<const char*>(p))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The record grows into a mapping of its own when the heap object's records are all taken, and
// doubles from there; that mapping is memory the heap holds, counted in its footprint. It is never
// shrunk: a program that once held many large blocks may again.
bool heap::record_direct(const direct_mapping& m) noexcept {
  if (direct_count == direct_capacity) {
    const std::size_t bytes = round_up(2 * direct_capacity * sizeof(direct_mapping), granularity());
    if (bytes == 0) return false;
    auto* fresh = static_cast<direct_mapping*>(backend->map(bytes, platform::map_plain));
    if (!fresh) return false;
    add_footprint(bytes);
    const direct_mapping* old = direct_records();
    for (std::size_t i = 0; i < direct_count; ++i) fresh[i] = old[i];
    if (direct_table) {
      const std::size_t old_bytes = direct_capacity * sizeof(direct_mapping);
      if (backend->unmap(direct_table, old_bytes)) sub_footprint(old_bytes);
    }
    direct_table = fresh;
    direct_capacity = bytes / sizeof(direct_mapping);
  }
  direct_mapping* records = direct_records();
  const std::size_t at = direct_index_after(m.base);
  for (std::size_t i = direct_count; i > at; --i) records[i] = records[i - 1];
  records[at] = m;
  ++direct_count;
  return true;
}

bool heap::register_direct(char* m, std::size_t size) noexcept {
  if (!record_direct(direct_mapping{m, size})) return false;
  if (!lowest_address || lowest_address > m) lowest_address = m;
  add_footprint(size);
  return true;
}

// The chunk must be the one the mapping was laid out for: its lead reaches back to the mapping's
// start, and its size and the two closing words reach to the mapping's end.
bool heap::direct_chunk_fits(const chunk* p, const direct_mapping& m) const noexcept {
  if (!p->is_direct()) return false;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(m.base);
  const std::uintptr_t end = base + m.length;
  return p->prev_size == at - base && p->size() < end - at && at + p->size() + 4 * word_size == end;
}

bool heap::is_live_direct(const chunk* p) noexcept {
  const std::size_t at = direct_index_after(p);
  if (at == 0) return false;
  const direct_mapping& m = direct_records()[at - 1];
  // The tag is read only once the record says that its address is mapped.
  return m.holds(p) && direct_chunk_fits(p, m);
}

// Taken out of the record under the lock: a second free of the block, even one racing with this
// one, finds no mapping and never reaches the system.
direct_mapping heap::take_direct(const chunk* p) noexcept {
  if (!is_live_direct(p)) return direct_mapping{nullptr, 0};
  direct_mapping* records = direct_records();
  const std::size_t at = direct_index_after(p) - 1;
  const direct_mapping m = records[at];
  for (std::size_t i = at + 1; i < direct_count; ++i) records[i - 1] = records[i];
  --direct_count;
  return m;
}

// Shown before it leaves, so that whoever maps these addresses next starts clean.
bool heap::give_back(char* start, std::size_t length) noexcept {
  show_bytes(start, length);
  if (backend->unmap(start, length)) return true;
  hide_bytes(start, length);
  return false;
}

// The mapping of a directly mapped chunk goes back to the system with no lock held; the counters
// follow under the lock (the footprint only once the mapping has gone). A mapping the system
// keeps stays counted, and recorded when there is room, so that a later free may try again.
void heap::unmap_direct(chunk* p, const direct_mapping& m) noexcept {
  const std::size_t size = p->size();
  hide_free_chunk(p, size);  // shown again as a whole just before it is unmapped
  const bool released = give_back(m.base, m.length);
  lock();
  count_out(size);
  if (released)
    sub_footprint(m.length);
  else
    record_direct(m);
  unlock();
}

void heap::attach_segment(char* base, std::size_t size) noexcept {
  chunk* old_top = top;
  segment_record* old = segment_holding(old_top);
  char* old_end = old->end();
  char* const raw = old_end - (segment_tail + chunk_alignment - 1);
  chunk* r = reinterpret_cast<chunk*>(raw + align_offset(raw));
  if (reinterpret_cast<char*>(r) < reinterpret_cast<char*>(old_top) + min_chunk) r = old_top;

  set_top(reinterpret_cast<chunk*>(base), size - segment_tail);

  r->size_flags = record_chunk_size | used | prev_used;
  segment_record* copy = static_cast<segment_record*>(r->block());
  *copy = segments;
  segments = segment_record{base, size, copy, segment_from_system};
  for (char* w = reinterpret_cast<char*>(r) + record_chunk_size + word_size; w < old_end;
       w += word_size)
    *reinterpret_cast<std::size_t*>(w) = end_marker;

  if (r != old_top) {
    const std::size_t free_size =
        static_cast<std::size_t>(reinterpret_cast<char*>(r) - reinterpret_cast<char*>(old_top));
    r->size_flags &= ~prev_used;
    make_free_chunk(old_top, free_size);
    insert_free_chunk(old_top, free_size);
  }
}

void* heap::merge_below_segment(char* new_base, char* old_base, std::size_t nb) noexcept {
  chunk* p = first_chunk(new_base);
  chunk* first = first_chunk(old_base);
  chunk* q = p->plus(nb);
  std::size_t q_size =
      static_cast<std::size_t>(reinterpret_cast<char*>(first) - reinterpret_cast<char*>(p)) - nb;
  p->size_flags = nb | used | prev_used;
  if (first == top) {
    top = q;
    top_size += q_size;
    q->size_flags = top_size | prev_used;
  } else if (first == spare) {
    spare = q;
    spare_size += q_size;
    make_free_chunk(q, spare_size);
  } else {
    if (!first->is_used()) {
      const std::size_t first_size = first->size();
      unlink_free_chunk(first, first_size);
      q_size += first_size;
    }
    q->plus(q_size)->size_flags &= ~prev_used;
    make_free_chunk(q, q_size);
    insert_free_chunk(q, q_size);
  }
  return p->block();
}

// Where any page range goes back, the range goes in one call. Where only whole mappings do, the
// range must be whole mappings end to end (a segment grown by adjacent mappings is several), whose
// extents only the system knows; a part that is none stops the release there.
bool heap::release_region(char* start, std::size_t length) noexcept {
  if (!params.releases_only_whole_mappings) return give_back(start, length);
  while (length > 0) {
    const std::size_t size = backend->whole_mapping_size(start);
    if (size == 0 || size > length || !give_back(start, size)) return false;
    start += size;
    length -= size;
  }
  return true;
}

int heap::shrink_top(std::size_t pad) noexcept {
  ensure_initialized();
  if (pad >= request_limit || !top) return 0;
  std::size_t released = 0;
  if (top_size > pad + segment_tail) {
    const std::size_t extra = (top_size - pad - (segment_tail + 1)) & ~(granularity() - 1);
    segment_record* s = segment_holding(top);
    bool holds_record = false;
    for (segment_record* r = segments.next; r; r = r->next) {
      if (s->holds(r)) holds_record = true;
    }
    // A release of nothing is no trim: it must not reset trim_check.
    if (extra != 0 && s->size >= extra && !holds_record &&
        release_region(s->end() - extra, extra)) {
      released = extra;
      s->size -= extra;
      sub_footprint(extra);
      set_top(top, top_size - extra);
    }
  }
  released += drop_empty_segments();
  if (released == 0 && top_size > trim_check) trim_check = ~std::uint64_t{0};
  return released != 0 ? 1 : 0;
}

std::size_t heap::drop_empty_segments() noexcept {
  std::size_t released = 0;
  std::uint64_t walked = 0;
  segment_record* prev = &segments;
  segment_record* s = segments.next;
  while (s) {
    ++walked;
    segment_record* next = s->next;
    char* base = s->base;
    const std::size_t size = s->size;
    chunk* p = first_chunk(base);
    const std::size_t psize = p->size();
    if (p->is_free() && reinterpret_cast<char*>(p) + psize >= base + size - segment_tail) {
      if (p == spare) {
        spare = nullptr;
        spare_size = 0;
      } else {
        unlink_free_chunk(p, psize);
      }
      if (release_region(base, size)) {
        sub_footprint(size);
        prev->next = next;
        released += size;
        s = next;
        continue;
      }
      insert_free_chunk(p, psize);
    }
    prev = s;
    s = next;
  }
  release_countdown = walked > release_scan_interval ? walked : release_scan_interval;
  released_since_scan = 0;
  return released;
}

int heap::trim(std::size_t pad) noexcept {
  ensure_initialized();
  lock();
  const int result = shrink_top(pad);
  unlock();
  return result;
}

}  // namespace kelto::container::detail

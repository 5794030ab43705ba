// Parameters, locks, bin maintenance, the allocation policy, the release path and the entry
// points of the heap.
//
// The allocation path (every entry point runs between lock() and unlock()):
//
//   malloc(n), sync_create(), allocation_command(CMD_NEW_BLOCK)
//     new_block(preferred, limit)         counts the chunk in use and shows it to ASan
//       allocate_chunk(n)                 the first of these that serves:
//         small request                   take_first_small: the exact or the next bin
//                                         a larger small bin, split; the rest -> replace_spare
//                                         smallest_from_trees, when the spare is too small
//         large request                   best_fit_from_trees, unless the spare fits better
//         the spare                       split, or taken whole
//         split_top                       the top chunk
//         grow_heap (system_memory.cpp)   map_direct for large requests, else a new or
//                                         extended segment and split_top
//   memalign(n, a > 16)
//     aligned_allocate                    allocate_chunk(n + a + 24); lead and tail go back
//                                         through file_remainder
//
// The release path:
//
//   free(block)        -> free_block       checks the tag, counts the chunk out
//                         merge_and_file<true>
//   pieces the heap cut off itself -> file_remainder -> merge_and_file<false>
//   merge_and_file      a direct mapping goes back to the system (give_back); otherwise
//                       merges with a free predecessor and successor (the spare and the top
//                       included) and files the result in its bin; a caller's free may then
//                       trim the top (shrink_top) or drop wholly free segments
#include <cstdlib>

#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "heap/asan_view.hpp"
#include "heap/heap.hpp"
#include "heap/release.hpp"
#include "kelto/container/vemalloc.hpp"

namespace kelto::container::detail {

void report_corruption(const heap_backend& backend, const char* check, const void* where) noexcept {
  // One line in one write, built on the stack: the heap is not to be trusted any more.
  static constexpr char prefix[] = "kelto heap: ";
  static constexpr char at[] = " at 0x";
  char line[160];
  std::size_t n = 0;
  const auto put = [&](const char* text) {
    for (; *text != '\0' && n < sizeof line - 18; ++text)
      line[n++] = *text;  // room for the address
  };
  put(prefix);
  put(check);
  put(at);
  const auto value = reinterpret_cast<std::uintptr_t>(where);
  bool leading = true;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned digit = static_cast<unsigned>(value >> shift) & 15u;
    if (leading && digit == 0 && shift != 0) continue;
    leading = false;
    line[n++] = "0123456789abcdef"[digit];
  }
  line[n++] = '\n';
  backend.write_standard_error(line, n);
  std::abort();
}

namespace {

inline chunk* leftmost_child(chunk* t) noexcept { return t->child[0] ? t->child[0] : t->child[1]; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locks and parameters

void heap::initialize() noexcept {
  lock_global();
  if (compiler::atomic_load(&params.stamp, std::memory_order_relaxed) == 0) {
    platform::memory_traits traits{};
    backend->memory_traits(traits);
    if (!is_power_of_two(traits.allocation_granularity) || !is_power_of_two(traits.page_size))
      std::abort();
    params.granularity = traits.allocation_granularity;
    params.page_size = traits.page_size;
    params.releases_only_whole_mappings = traits.releases_only_whole_mappings;
    params.direct_map_threshold = default_direct_map_threshold;
    params.trim_threshold = default_trim_threshold;
    // The lock word is zero from construction and is not written here: once the flags say
    // "locking", a forking thread may already hold it.
    compiler::atomic_store(&flags, flag_direct_maps | flag_locking, std::memory_order_relaxed);
    const std::uint64_t stamp =
        ((static_cast<std::uint64_t>(backend->tick_count()) & ~std::uint64_t{7}) ^
         0x55555555'00000000u) |
        8u;
    compiler::atomic_store(&params.stamp, stamp, std::memory_order_release);
  }
  spin_release(&global_lock);
}

// ---------------------------------------------------------------------------------------------
// Bins

void heap::insert_small_chunk(chunk* p, std::size_t size) noexcept {
  const unsigned i = small_index(size);
  chunk* h = small_head(i);
  chunk* f = h;
  if (small_map & (1u << i)) {
    f = h->next_free;
    if (below_heap(f)) corruption("small bin link below the heap", f);
  } else {
    small_map |= 1u << i;
  }
  h->next_free = p;
  f->prev_free = p;
  p->next_free = f;
  p->prev_free = h;
}

void heap::insert_tree_chunk(chunk* p, std::size_t size) noexcept {
  const unsigned i = tree_index(size);
  p->bin_index = i;
  p->child[0] = p->child[1] = nullptr;
  if (!(tree_map & (1u << i))) {
    tree_map |= 1u << i;
    tree_bins[i] = p;
    p->parent = tree_slot(i);
    p->next_free = p->prev_free = p;
    return;
  }
  chunk* t = tree_bins[i];
  std::size_t key = size << tree_key_shift(i);
  for (;;) {
    if (t->size() != size) {
      chunk** c = &t->child[(key >> 63) & 1];
      key <<= 1;
      if (*c) {
        t = *c;
        continue;
      }
      if (below_heap(c)) corruption("tree bin slot below the heap", c);
      *c = p;
      p->parent = t;
      p->next_free = p->prev_free = p;
      return;
    }
    chunk* f = t->next_free;
    if (below_heap(t) || below_heap(f)) corruption("tree bin ring below the heap", t);
    f->prev_free = p;
    t->next_free = p;
    p->next_free = f;
    p->prev_free = t;
    p->parent = nullptr;
    return;
  }
}

void heap::insert_free_chunk(chunk* p, std::size_t size) noexcept {
  if (size < small_chunk_limit)
    insert_small_chunk(p, size);
  else
    insert_tree_chunk(p, size);
}

void heap::unlink_small_chunk(chunk* p, std::size_t size) noexcept {
  const unsigned i = small_index(size);
  chunk* f = p->next_free;
  chunk* b = p->prev_free;
  chunk* h = small_head(i);
  if (f != h && (below_heap(f) || f->prev_free != p)) corruption("small bin links disagree", p);
  if (f == b) {
    small_map &= ~(1u << i);
    return;
  }
  if (b != h && (below_heap(b) || b->next_free != p)) corruption("small bin links disagree", p);
  f->prev_free = b;
  b->next_free = f;
}

chunk* heap::take_first_small(unsigned i) noexcept {
  chunk* h = small_head(i);
  chunk* p = h->next_free;
  chunk* f = p->next_free;
  if (below_heap(p)) corruption("small bin chunk below the heap", p);
  if (f == h) {
    small_map &= ~(1u << i);
  } else {
    if (below_heap(f) || f->prev_free != p) corruption("small bin links disagree", p);
    f->prev_free = h;
    h->next_free = f;
  }
  return p;
}

void heap::unlink_tree_chunk(chunk* p) noexcept {
  chunk* xp = p->parent;
  chunk* r;
  if (p->prev_free != p) {
    r = p->prev_free;
    chunk* f = p->next_free;
    if (below_heap(f) || f->prev_free != p || r->next_free != p)
      corruption("tree bin ring links disagree", p);
    f->prev_free = r;
    r->next_free = f;
  } else {
    chunk** rp = &p->child[1];
    r = *rp;
    if (!r) {
      rp = &p->child[0];
      r = *rp;
    }
    if (r) {
      for (;;) {
        chunk** cp = &r->child[1];
        if (!*cp) {
          cp = &r->child[0];
          if (!*cp) break;
        }
        rp = cp;
        r = *cp;
      }
      if (below_heap(rp)) corruption("tree bin slot below the heap", rp);
      *rp = nullptr;
    }
  }
  if (!xp) return;
  const unsigned i = p->bin_index;
  if (i >= bin_count) corruption("tree chunk names no bin", p);
  if (tree_bins[i] == p) {
    tree_bins[i] = r;
    if (!r) tree_map &= ~(1u << i);
  } else {
    if (below_heap(xp)) corruption("tree parent below the heap", xp);
    if (xp->child[0] == p)
      xp->child[0] = r;
    else
      xp->child[1] = r;
  }
  if (!r) return;
  r->parent = xp;
  for (int side = 0; side < 2; ++side) {
    chunk* c = p->child[side];
    if (!c) continue;
    if (below_heap(c)) corruption("tree child below the heap", c);
    r->child[side] = c;
    c->parent = r;
  }
}

void heap::unlink_free_chunk(chunk* p, std::size_t size) noexcept {
  if (size < small_chunk_limit)
    unlink_small_chunk(p, size);
  else
    unlink_tree_chunk(p);
}

void heap::set_top(chunk* p, std::size_t size) noexcept {
  const std::size_t offset = align_offset(p);
  p = p->plus(offset);
  size -= offset;
  top = p;
  top_size = size;
  p->size_flags = size | prev_used;
  p->plus(size)->size_flags = segment_tail;
  trim_check = trim_threshold();
}

// The remainder of a small split becomes the spare; the old spare (smaller than the request that
// passed it over, hence small) goes into its bin.
void heap::replace_spare(chunk* p, std::size_t size) noexcept {
  if (spare_size != 0) insert_small_chunk(spare, spare_size);
  spare = p;
  spare_size = size;
}

// ---------------------------------------------------------------------------------------------
// Allocation

void* heap::smallest_from_trees(std::size_t nb) noexcept {
  chunk* t = tree_bins[compiler::count_trailing_zeros(tree_map)];
  chunk* v = t;
  std::size_t rest = t->size() - nb;
  while ((t = leftmost_child(t)) != nullptr) {
    const std::size_t d = t->size() - nb;
    if (d < rest) {
      rest = d;
      v = t;
    }
  }
  if (below_heap(v)) corruption("tree chunk below the heap", v);
  unlink_tree_chunk(v);
  if (rest < min_chunk) {
    mark_in_use(v, rest + nb);
  } else {
    v->size_flags = nb | used | prev_used;
    chunk* r = v->plus(nb);
    make_free_chunk(r, rest);
    replace_spare(r, rest);
  }
  return v->block();
}

void* heap::best_fit_from_trees(std::size_t nb) noexcept {
  chunk* v = nullptr;
  std::size_t d = ~std::size_t{0};
  const unsigned idx = tree_index(nb);
  chunk* t = tree_bins[idx];
  if (t) {
    std::size_t key = nb << tree_key_shift(idx);
    chunk* remembered = nullptr;
    for (;;) {
      const std::size_t size = t->size();
      if (size >= nb && size - nb < d) {
        v = t;
        d = size - nb;
        if (d == 0) {
          t = nullptr;  // an exact fit: nothing can do better
          break;
        }
      }
      chunk* rt = t->child[1];
      t = t->child[(key >> 63) & 1];
      if (rt && rt != t) remembered = rt;
      if (!t) {
        t = remembered;
        break;
      }
      key <<= 1;
    }
  }
  if (!t && !v) {
    const std::uint64_t above = static_cast<std::uint64_t>(tree_map) >> idx >> 1;
    if (above)
      t = tree_bins[idx + 1 + static_cast<unsigned>(compiler::count_trailing_zeros(above))];
  }
  for (; t; t = leftmost_child(t)) {
    const std::size_t size = t->size();
    if (size >= nb && size - nb < d) {
      v = t;
      d = size - nb;
    }
  }
  if (!v || d >= spare_size - nb) return nullptr;
  if (below_heap(v)) corruption("tree chunk below the heap", v);
  unlink_tree_chunk(v);
  if (d < min_chunk) {
    mark_in_use(v, d + nb);
  } else {
    v->size_flags = nb | used | prev_used;
    chunk* r = v->plus(nb);
    make_free_chunk(r, d);
    insert_free_chunk(r, d);
  }
  return v->block();
}

void* heap::allocate_by_policy(std::size_t n, bool defer_maps) noexcept {
  std::size_t nb;
  if (n <= max_small_request) {
    nb = pad_request(n);
    unsigned i = small_index(nb);
    const std::uint32_t bits = small_map >> i;
    if (bits & 3) {
      i += ~bits & 1;
      chunk* p = take_first_small(i);
      mark_in_use(p, static_cast<std::size_t>(i) << 3);
      return p->block();
    }
    if (nb > spare_size) {
      if (bits) {
        const unsigned j = i + static_cast<unsigned>(compiler::count_trailing_zeros(bits));
        chunk* p = take_first_small(j);
        const std::size_t size = static_cast<std::size_t>(j) << 3;
        const std::size_t rest = size - nb;
        if (rest < min_chunk) {
          mark_in_use(p, size);
        } else {
          p->size_flags = nb | used | prev_used;
          chunk* q = p->plus(nb);
          make_free_chunk(q, rest);
          replace_spare(q, rest);
        }
        return p->block();
      }
      if (tree_map) return smallest_from_trees(nb);
    }
  } else if (n >= request_limit) {
    nb = ~std::size_t{0};
  } else {
    nb = pad_request(n);
    if (tree_map) {
      if (void* m = best_fit_from_trees(nb)) return m;
    }
  }

  if (nb <= spare_size) {
    chunk* p = spare;
    const std::size_t rest = spare_size - nb;
    if (rest >= min_chunk) {
      chunk* q = p->plus(nb);
      spare = q;
      spare_size = rest;
      make_free_chunk(q, rest);
      p->size_flags = nb | used | prev_used;
    } else {
      const std::size_t size = spare_size;
      spare = nullptr;
      spare_size = 0;
      mark_in_use(p, size);
    }
    return p->block();
  }
  if (nb < top_size) return split_top(nb);
  return grow_heap(nb, defer_maps);
}

void* heap::new_block(std::size_t preferred, std::size_t limit, std::size_t* received) noexcept {
  void* m = allocate_chunk(preferred);
  // A second attempt with the same size cannot find what the first missed: growth either served
  // the request or failed to obtain memory.
  if (!m && limit != preferred) m = allocate_chunk(limit);
  if (!m) return nullptr;
  chunk* p = chunk::of(m);
  show_block(p);
  count_in(p->size());
  if (received) *received = p->usable();
  return m;
}

// ---------------------------------------------------------------------------------------------
// Release

// Kept out of line so that free_block's fast path stays small.
template <bool FromCaller>
KELTO_NOINLINE void heap::merge_and_file(chunk* p, std::size_t s) noexcept {
  hide_free_chunk(p, s);  // a mapping is shown again as a whole before it is unmapped
  if (!p->prev_in_use()) {
    const std::size_t prev_size = p->prev_size;
    if (p->is_direct()) {
      // A direct element of a chain (multidealloc), which live_chunk found recorded.
      const direct_mapping m = take_direct(p);
      if (!m.base) corruption("not a live block", p->block());
      if (give_back(m.base, m.length))
        sub_footprint(m.length);
      else
        record_direct(m);
      return;
    }
    chunk* prev = p->minus(prev_size);
    if (below_heap(prev)) corruption("free predecessor below the heap", prev);
    s += prev_size;
    p = prev;
    if (p != spare) {
      unlink_free_chunk(p, prev_size);
    } else {
      chunk* after = p->plus(s);
      if ((after->size_flags & 3) == 3) {
        spare_size = s;
        after->size_flags &= ~prev_used;
        make_free_chunk(p, s);
        return;
      }
    }
  }
  chunk* next = p->plus(s);
  if constexpr (FromCaller) {
    if (next <= p || !next->prev_in_use())
      corruption("double free or corrupt successor", p->block());
  } else {
    if (below_heap(next)) corruption("successor below the heap", next);
  }
  if (!next->is_used()) {
    if (next == top) {
      if (p == spare) {
        spare = nullptr;
        spare_size = 0;
      }
      absorb_into_top<FromCaller>(p, s);
      return;
    }
    if (next == spare) {
      spare_size += s;
      spare = p;
      make_free_chunk(p, spare_size);
      return;
    }
    const std::size_t next_size = next->size();
    s += next_size;
    unlink_free_chunk(next, next_size);
    make_free_chunk(p, s);
    if (p == spare) {
      spare_size = s;
      return;
    }
  } else {
    next->size_flags &= ~prev_used;
    make_free_chunk(p, s);
  }
  if (s < small_chunk_limit) {
    insert_small_chunk(p, s);
    return;
  }
  insert_tree_chunk(p, s);
  if constexpr (FromCaller) {
    // Wholly free older segments are looked for after a count of frees, and after a volume of
    // freed bytes that grows with the heap (so that a phase of large frees gives its memory back
    // soon, and the walk stays cheap per byte however many segments there are).
    released_since_scan += s;
    if (--release_countdown == 0 || released_since_scan >= release_byte_bound())
      drop_empty_segments();
  }
}

// release_block (heap/release.hpp) calls the caller's variant from other sources too.
template void heap::merge_and_file<true>(chunk* p, std::size_t size) noexcept;

void heap::free_block(void* block) noexcept { release_block(block); }

void heap::file_remainder(chunk* p, std::size_t size) noexcept { merge_and_file<false>(p, size); }

// ---------------------------------------------------------------------------------------------
// Aligned blocks

void* heap::aligned_allocate(std::size_t alignment, std::size_t n) noexcept {
  std::size_t a = alignment < min_chunk ? min_chunk : alignment;
  if (!is_power_of_two(a)) {
    std::size_t p2 = min_chunk;
    while (p2 < a && p2 != 0) p2 <<= 1;
    if (p2 == 0) return nullptr;  // no power of two of this size exists
    a = p2;
  }
  if (n >= request_limit - a) return nullptr;
  const std::size_t nb = pad_request(n);
  lock();
  void* m = allocate_chunk(nb + a + 3 * word_size, true);
  // Counted at once: between the two sections the whole chunk is in use, and whoever walks the
  // heap then (a check, or the child of a fork) finds the counter agreeing with the chunks.
  std::size_t map_nb = 0;
  if (m) {
    count_in(chunk::of(m)->size());
  } else {
    map_nb = deferred_map;
    deferred_map = 0;
  }
  unlock();
  // A mapping of its own is made outside the lock, counted in as malloc's are; only the aligned
  // block cut from it below is shown to the sanitizer.
  if (map_nb != 0) {
    m = map_direct_unlocked(map_nb);
    if (m) hide_bytes(m, chunk::of(m)->usable());
  }
  if (!m) return nullptr;

  lock();
  chunk* p = chunk::of(m);
  if (reinterpret_cast<std::uintptr_t>(m) & (a - 1)) {
    const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(m) + a - 1) & ~(a - 1);
    chunk* q = chunk::of(reinterpret_cast<void*>(aligned));
    if (reinterpret_cast<char*>(q) - reinterpret_cast<char*>(p) <
        static_cast<std::ptrdiff_t>(min_chunk))
      q = q->plus(a);
    const std::size_t lead =
        static_cast<std::size_t>(reinterpret_cast<char*>(q) - reinterpret_cast<char*>(p));
    const std::size_t rest = p->size() - lead;
    if (p->is_direct()) {
      q->prev_size = p->prev_size + lead;
      q->size_flags = rest;
    } else {
      mark_in_use(q, rest);
      p->size_flags = lead | used | (p->size_flags & prev_used);
      q->size_flags |= prev_used;
      file_remainder(p, lead);
    }
    count_out(lead);
    p = q;
  }
  if (!p->is_direct()) {
    const std::size_t size = p->size();
    if (size > nb + min_chunk) {
      p->size_flags = nb | used | (p->size_flags & prev_used);
      chunk* t = p->plus(nb);
      t->size_flags = (size - nb) | used | prev_used;
      count_out(size - nb);
      file_remainder(t, size - nb);
    }
  }
  show_block(p);
  unlock();
  return p->block();
}

// ---------------------------------------------------------------------------------------------
// Entry points

void* heap::malloc(std::size_t bytes) noexcept {
  ensure_initialized();
  lock();
  std::size_t map_nb = 0;
  void* m = allocate_chunk(bytes, true);
  if (KELTO_LIKELY(m != nullptr)) {
    chunk* p = chunk::of(m);
    show_block(p);
    count_in(p->size());
  } else {
    map_nb = deferred_map;
    deferred_map = 0;
  }
  unlock();
  if (KELTO_UNLIKELY(map_nb != 0)) return map_direct_unlocked(map_nb);
  return m;
}

// A block of its own for a request no free chunk could serve: the system call and the first
// touch of the fresh pages happen without the lock; only the accounting takes it. When the
// system refuses, the heap grows its segments instead, as it would have under the lock.
void* heap::map_direct_unlocked(std::size_t nb) noexcept {
  const std::size_t size = direct_map_size(nb);
  char* m = size ? static_cast<char*>(backend->map(size, platform::map_high)) : nullptr;
  void* block = m ? lay_out_direct(m, size) : nullptr;
  lock();
  if (m && !register_direct(m, size)) {
    backend->unmap(m, size);
    m = nullptr;
  }
  if (!m) block = grow_segments(nb);
  if (block) {
    chunk* p = chunk::of(block);
    show_block(p);
    count_in(p->size());
  }
  unlock();
  return block;
}

void heap::free(void* block) noexcept { release(block); }

void* heap::memalign(std::size_t bytes, std::size_t alignment) noexcept {
  ensure_initialized();
  if (alignment > chunk_alignment) return aligned_allocate(alignment, bytes);
  lock();
  void* m = allocate_locked(bytes);
  unlock();
  return m;
}

void* heap::allocate_locked(std::size_t bytes) noexcept {
  void* m = allocate_chunk(bytes);
  if (KELTO_LIKELY(m != nullptr)) {
    chunk* p = chunk::of(m);
    show_block(p);
    count_in(p->size());
  }
  return m;
}

bool heap::shrink_locked(void* block, std::size_t bytes) noexcept {
  const std::size_t usable = chunk::of(block)->usable();
  if (bytes > usable) return false;
  std::size_t received;
  shrink_block(block, bytes, usable, &received, 1);  // 0 when too little would be cut off
  return true;
}

bool heap::grow_locked(void* block, std::size_t bytes) noexcept {
  std::size_t received;
  return grow_in_place(CMD_GROW_FORWARD, block, bytes, bytes, &received, 1, true) != nullptr;
}

void* heap::sync_create() noexcept {
  ensure_initialized();
  lock();
  void* m = new_block(4, 4, nullptr);
  unlock();
  if (m) compiler::atomic_store(static_cast<std::uint32_t*>(m), 0u, std::memory_order_relaxed);
  return m;
}

void heap::sync_destroy(void* sync) noexcept { free(sync); }

bool heap::global_sync_lock() noexcept {
  ensure_initialized();
  lock_global();
  return true;
}

void heap::global_sync_unlock() noexcept { spin_release(&global_lock); }

}  // namespace kelto::container::detail

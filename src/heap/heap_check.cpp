// Structural check of a heap: walks every segment and every bin and compares them. Used by the
// tests and available to the debug flavour; it changes nothing.
#include "heap/heap.hpp"
#include "heap/release.hpp"

namespace kelto::container::detail {

// Holds the state of one check. The segment walks and the bin checks count free chunks
// independently, and run compares the two counts at the end.
struct heap_checker {
  heap& h;
  check_result result{nullptr, nullptr};
  std::size_t binned_chunks = 0;

  // Keeps only the first problem, so a later failure cannot replace the one nearest the cause. It
  // returns false so that a check can report and stop in one statement.
  bool fail(const char* problem, const void* where) {
    if (!result.problem) result = check_result{problem, where};
    return false;
  }

  bool in_some_segment(const void* p) {
    for (segment_record* s = &h.segments; s; s = s->next) {
      if (s->holds(p)) return true;
    }
    return false;
  }

  bool is_record_chunk(const chunk* p) {
    // Starts after the record embedded in the heap itself, which is not reached through a chunk.
    for (segment_record* s = h.segments.next; s; s = s->next) {
      if (chunk::of(s) == p) return true;
    }
    return false;
  }

  // A binned chunk: free, its size as the bin says, inside a segment, not the spare or the top.
  bool binned_chunk_ok(chunk* p) {
    if (!in_some_segment(p)) return fail("binned chunk outside every segment", p);
    if (!p->is_free()) return fail("binned chunk is not free", p);
    if (p == h.spare || p == h.top) return fail("spare or top is in a bin", p);
    // A free chunk's size is repeated in the prev_size of the chunk after it, and the two copies
    // must match.
    if (p->plus(p->size())->prev_size != p->size())
      return fail("footer of binned chunk disagrees", p);
    ++binned_chunks;
    return true;
  }

  // Bin i holds chunks of exactly i * 8 bytes, so bin 6 accepts only size 48. Each bin is a ring
  // through its head.
  bool check_small_bins() {
    for (unsigned i = 0; i < bin_count; ++i) {
      chunk* head = h.small_head(i);
      const bool marked = (h.small_map >> i) & 1;
      if (!marked) continue;  // an empty bin's head is not looked at
      chunk* p = head->next_free;
      if (p == head) return fail("small bin marked non-empty but empty", head);
      std::size_t guard = 0;
      for (chunk* prev = head; p != head; prev = p, p = p->next_free) {
        if (p->prev_free != prev) return fail("small bin links disagree", p);
        if (p->size() != std::size_t{i} * 8) return fail("chunk in wrong small bin", p);
        if (!binned_chunk_ok(p)) return false;
        if (++guard > (std::size_t{1} << 40)) return fail("small bin does not close", head);
      }
      // The loop compares the prev_free of the chunks but not that of the head, so the closing
      // link is tested here.
      if (head->prev_free->next_free != head) return fail("small bin ring broken at the end", head);
    }
    return true;
  }

  // Checks a node, its ring and then both subtrees. The path holds the child sides taken from the
  // root, one bit per level with the latest lowest.
  bool check_tree_node(chunk* t, unsigned bin, unsigned depth, std::size_t size_bits,
                       std::size_t path) {
    // Besides bounding the recursion, this keeps the shift by 64 - depth below from going
    // negative.
    if (depth > 64) return fail("trie too deep", t);
    if (t->bin_index != bin) return fail("tree chunk records a wrong bin", t);
    if (tree_index(t->size()) != bin) return fail("tree chunk in wrong bin", t);
    const std::size_t key = t->size() << tree_key_shift(bin);
    // The top depth bits of the key must equal the path: going to child 1 and then child 0 gives
    // path 2 at depth 2, so key >> 62 must be 2. The root is exempt, as its shift would be by 64,
    // which is undefined.
    if (depth > 0 && (key >> (64 - depth)) != path)
      return fail("trie key does not lead to the node", t);
    (void)size_bits;
    // The ring of equal sizes.
    if (!binned_chunk_ok(t)) return false;
    for (chunk* r = t->next_free; r != t; r = r->next_free) {
      if (r->next_free->prev_free != r) return fail("tree ring links disagree", r);
      if (r->size() != t->size()) return fail("tree ring member of another size", r);
      // Only the ring's node that is linked into the trie has a parent; the null tells the others
      // apart from it.
      if (r->parent != nullptr) return fail("tree ring member has a parent", r);
      if (r->bin_index != bin) return fail("tree ring member records a wrong bin", r);
      if (!binned_chunk_ok(r)) return false;
    }
    for (int side = 0; side < 2; ++side) {
      chunk* c = t->child[side];
      if (!c) continue;
      if (c->parent != t) return fail("trie child does not name its parent", c);
      // Chunks of equal size belong in the node's ring, never deeper in the trie.
      if (c->size() == t->size()) return fail("trie child of the node's own size", c);
      if (!check_tree_node(c, bin, depth + 1, size_bits,
                           (path << 1) | static_cast<std::size_t>(side)))
        return false;
    }
    return true;
  }

  bool check_tree_bins() {
    for (unsigned i = 0; i < bin_count; ++i) {
      chunk* root = h.tree_bins[i];
      const bool marked = (h.tree_map >> i) & 1;
      // Stricter than for the small bins: a clear bit with a root present is an error too.
      if (marked != (root != nullptr))
        return fail("tree map disagrees with the bin", &h.tree_bins[i]);
      if (!root) continue;
      // A root has no parent node, so its parent field refers to the bin's slot instead.
      if (root->parent != h.tree_slot(i)) return fail("trie root does not name its slot", root);
      if (!check_tree_node(root, i, 0, 0, 0)) return false;
    }
    return true;
  }

  // Walks one segment; returns the in-use bytes and free chunks found through the out-parameters.
  bool walk_segment(segment_record* s, bool newest, std::uint64_t& in_use,
                    std::size_t& free_chunks) {
    char* const end = s->end();
    chunk* p = reinterpret_cast<chunk*>(s->base);
    p = p->plus(align_offset(p));
    bool prev_free = false;
    std::size_t prev_size = 0;
    if (!p->prev_in_use()) return fail("first chunk of a segment has a free predecessor", p);
    for (;;) {
      if (reinterpret_cast<char*>(p) >= end) return fail("walk left its segment", p);
      if (p == h.top) {
        if (!newest) return fail("top outside the newest segment", p);
        // Comparing the whole word also proves that the top carries no flag other than prev_used.
        if (p->size_flags != (h.top_size | prev_used))
          return fail("top tag disagrees with top_size", p);
        if (reinterpret_cast<char*>(p) + h.top_size + segment_tail != end)
          return fail("top does not end at the tail", p);
        if (p->plus(h.top_size)->size_flags != segment_tail)
          return fail("word after the top is not the tail", p);
        if (prev_free) return fail("free chunk next to the top", p);
        return true;
      }
      if (p->size_flags == end_marker) {
        if (newest) return fail("end marker in the newest segment", p);
        return true;
      }
      const std::size_t size = p->size();
      // Sizes are tested before they are used to advance: a zero size would keep the walk on the
      // same chunk forever.
      if (size < min_chunk || (size & (chunk_alignment - 1)) != 0 || (p->size_flags & 4) != 0)
        return fail("chunk with a malformed size", p);
      // Leaves at least three words between the chunk's end and the segment's end.
      if (reinterpret_cast<char*>(p) + size > end - 3 * word_size)
        return fail("chunk runs past its segment", p);
      if ((p->size_flags & 3) == 0) return fail("directly mapped chunk inside a segment", p);
      if (prev_free != !p->prev_in_use())
        return fail("PREV_USED disagrees with the preceding chunk", p);
      // prev_size is compared only after a free chunk; behind a chunk in use it is not relied on.
      if (prev_free && p->prev_size != prev_size)
        return fail("footer disagrees with the free chunk", p);
      if (p->is_free()) {
        if (prev_free) return fail("two adjacent free chunks", p);
        ++free_chunks;
        // The spare counts as free here although it is in no bin; run allows for that difference.
        if (p == h.spare) {
          if (h.spare_size != size) return fail("spare_size disagrees with the spare", p);
        }
      } else if (!is_record_chunk(p)) {
        // Chunks that hold segment records are in use but are left out of the total, which has to
        // match the heap's in_use().
        in_use += size;
      }
      prev_free = p->is_free();
      prev_size = size;
      p = p->plus(size);
    }
  }

  // The bins are examined only once the segments have passed, because the final counts mean
  // nothing after an incomplete walk.
  void run(std::uint64_t direct_bytes) {
    // Without a top there is nothing to walk, and direct mappings alone must explain the bytes in
    // use.
    if (!h.top) {
      if (h.small_map || h.tree_map || h.spare || h.footprint != 0 || h.in_use() != direct_bytes)
        fail("state of a heap without segments", &h);
      return;
    }
    if (h.spare) {
      if (h.spare_size < min_chunk || !h.spare->is_free())
        fail("spare is not a free chunk", h.spare);
    } else if (h.spare_size != 0) {
      fail("spare_size without a spare", &h);
    }
    if (!h.segments.holds(h.top)) fail("top outside the newest segment", h.top);
    std::uint64_t in_use = 0;
    std::size_t free_chunks = 0;
    std::uint64_t segment_bytes = 0;
    for (segment_record* s = &h.segments; s && !result.problem; s = s->next) {
      if (s->flags != segment_from_system) fail("segment record with wrong flags", s);
      if (h.below_heap(s->base)) fail("segment below lowest_address", s);
      segment_bytes += s->size;
      walk_segment(s, s == &h.segments, in_use, free_chunks);
    }
    if (result.problem) return;
    if (!check_small_bins() || !check_tree_bins()) return;
    const std::size_t spare_chunks = h.spare ? 1 : 0;
    // With five free chunks found in the segments, one of them the spare, the bins must hold four.
    // A free chunk that was never binned breaks the equality.
    if (binned_chunks + spare_chunks != free_chunks) fail("free chunks missing from the bins", &h);
    // Direct mappings lie outside the segments, so the walks cannot count them and the caller
    // supplies their bytes.
    if (in_use + direct_bytes != h.in_use())
      fail("in_use_counter disagrees with the chunks in use", &h);
    // The record of direct mappings: sorted, apart, and outside every segment.
    const direct_mapping* records = h.direct_records();
    std::uint64_t mapped_bytes = segment_bytes;
    for (std::size_t i = 0; i < h.direct_count; ++i) {
      const direct_mapping& m = records[i];
      // Neighbours may touch but not overlap: a record at 0x1000 of length 0x2000 allows the next
      // to start at 0x3000.
      if (i > 0 && records[i - 1].base + records[i - 1].length > m.base) {
        fail("direct mapping records out of order", m.base);
        return;
      }
      if (h.in_segment(m.base)) {
        fail("direct mapping recorded inside a segment", m.base);
        return;
      }
      mapped_bytes += m.length;
    }
    // Only a lower bound: a footprint larger than the segments and recorded mappings together is
    // accepted.
    if (mapped_bytes > h.footprint) fail("footprint below the segments' size", &h);
    if (h.footprint > h.peak_footprint) fail("footprint above its peak", &h);
  }
};

// The caller passes the total of directly mapped bytes in use, counted as in_use() counts them. A
// null problem in the result means that every check passed.
check_result heap::check(std::uint64_t direct_bytes) noexcept {
  heap_checker c{*this};
  c.run(direct_bytes);
  return c.result;
}

}  // namespace kelto::container::detail

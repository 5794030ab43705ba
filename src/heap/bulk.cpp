// Bulk allocation: many blocks cut from a few large chunks and handed out in a caller's chain,
// and the release of a whole chain with neighbouring elements merged before they are filed.
#include "common/compiler.hpp"
#include "heap/asan_view.hpp"
#include "heap/heap.hpp"

namespace kelto::container::detail {

namespace {

constexpr std::size_t all_ones = ~std::size_t{0};
constexpr std::size_t default_bulk_bytes = 4096;

inline void*& link_of(void* block) noexcept { return *static_cast<void**>(block); }

// Direct mappings are switched off for the span of a bulk call (the caller holds the heap lock):
// no bulk block is ever a mapping of its own. The destructor restores the setting on every path.
class no_direct_maps {
 public:
  explicit no_direct_maps(std::uint32_t& flags) noexcept
      : flags_(flags),
        was_set_((compiler::atomic_fetch_and(&flags, ~flag_direct_maps, std::memory_order_relaxed) &
                  flag_direct_maps) != 0) {}
  ~no_direct_maps() {
    if (was_set_) compiler::atomic_fetch_or(&flags_, flag_direct_maps, std::memory_order_relaxed);
  }
  no_direct_maps(const no_direct_maps&) = delete;
  no_direct_maps& operator=(const no_direct_maps&) = delete;

 private:
  std::uint32_t& flags_;
  bool was_set_;
};

}  // namespace

// Counts the in-use chunk of block m as in use, cuts it into `k` elements of the given chunk sizes
// (the last takes whatever is left) and appends them to the chain in ascending address order.
template <class SizeOf>
void heap::cut_and_append(void* m, std::size_t k, SizeOf size_of,
                          kelto_cont_memchain_impl* chain) noexcept {
  chunk* p = chunk::of(m);
  std::size_t left = p->size();
  count_in(left);
  void* const first = m;
  for (std::size_t i = 0; i + 1 < k; ++i) {
    const std::size_t size = size_of(i);
    p->size_flags = size | used | prev_used;
    show_block(p);
    chunk* q = p->plus(size);
    link_of(p->block()) = q->block();
    left -= size;
    p = q;
  }
  // The chunk after the last element already knows that it is in use.
  p->size_flags = left | used | prev_used;
  show_block(p);
  void** last = chain->last;
  link_of(p->block()) = *last;
  *last = first;
  chain->last = static_cast<void**>(p->block());
  chain->count += k;
}

// The failure path of both bulk calls: frees what this call appended and puts the chain back.
void heap::undo_appends(const chain_mark& mark) noexcept {
  void* q = *mark.last;
  for (std::size_t n = mark.chain->count - mark.count; n != 0; --n) {
    void* next = link_of(q);
    free_block(q);
    q = next;
  }
  *mark.last = mark.link_at_last;
  mark.chain->last = mark.last;
  mark.chain->count = mark.count;
}

int heap::multialloc_nodes(std::size_t count, std::size_t element_size, std::size_t per_block,
                           kelto_cont_memchain_impl* chain) noexcept {
  ensure_initialized();
  // The size is checked before it is padded: near the top of the range the padding wraps to 0.
  if (element_size == 0 || element_size >= request_limit) return 0;
  const std::size_t nb = pad_request(element_size);
  std::size_t e;
  if (per_block == 0) {
    e = default_bulk_bytes / nb;
    if (e == 0) e = 1;
  } else if (per_block == all_ones) {
    e = count;
  } else {
    e = per_block;
  }
  if (per_block != 0 && per_block != all_ones && count < per_block) return 0;
  if ((nb > 0xFFFFFFFFu || e > 0xFFFFFFFFu) && e > all_ones / nb) return 0;

  lock();
  int result = 1;
  {
    no_direct_maps guard(flags);
    const chain_mark mark(chain);
    for (std::size_t done = 0; done < count;) {
      const std::size_t k = count - done < e ? count - done : e;
      void* m = allocate_chunk(k * nb - word_size);
      if (!m) {
        undo_appends(mark);
        result = 0;
        break;
      }
      cut_and_append(
          m, k, [nb](std::size_t) { return nb; }, chain);
      done += k;
    }
  }
  unlock();
  return result;
}

int heap::multialloc_arrays(std::size_t count, const std::size_t* lengths, std::size_t element_size,
                            std::size_t per_block, kelto_cont_memchain_impl* chain) noexcept {
  ensure_initialized();
  if (element_size == 0) return 0;
  const std::size_t max_len = request_limit / element_size;
  std::size_t budget;
  if (per_block == 0) {
    budget = default_bulk_bytes;
  } else if (per_block == all_ones) {
    budget = request_limit + word_size;
  } else {
    if (per_block > max_len) return 0;
    budget = per_block * element_size;
  }

  lock();
  int result = 1;
  {
    no_direct_maps guard(flags);
    const chain_mark mark(chain);
    for (std::size_t i = 0; i < count && result;) {
      std::size_t total = 0;
      std::size_t j = i;
      for (; j < count; ++j) {
        if (lengths[j] > max_len) {
          result = 0;
          break;
        }
        const std::size_t size = pad_request(lengths[j] * element_size);
        if (size > budget - total - word_size) {
          if (total == 0) {  // an array above the budget gets a block of its own
            total = size;
            ++j;
          }
          break;
        }
        total += size;
      }
      void* m = result ? allocate_chunk(total - word_size) : nullptr;
      if (!m) {
        undo_appends(mark);
        result = 0;
        break;
      }
      cut_and_append(
          m, j - i, [&](std::size_t k) { return pad_request(lengths[i + k] * element_size); },
          chain);
      i = j;
    }
  }
  unlock();
  return result;
}

void heap::multidealloc(kelto_cont_memchain_impl* chain) noexcept {
  lock();
  void* q = chain->root;
  while (q) {
    chunk* c = live_chunk(q);
    std::size_t s = c->size();
    // Grow a run of neighbouring elements from c, in either address order. Every element the
    // walk touches must be a live block: one already freed would be swallowed while still in
    // its bin. The tag of a run of several elements is written once, when it ends (a directly
    // mapped element never joins a run and keeps its tag); the chunk after the run already knows
    // that its predecessor is in use. An element merged into the run stops looking live, so that
    // a later free of it is caught as a double free.
    const std::size_t alone = s;
    void* link = link_of(q);
    while (link) {
      chunk* n = chunk::of(link);
      if (below_heap(n)) break;  // ends the run; the next pass rejects it
      live_chunk(link);
      const std::size_t n_size = n->size();
      if (n == c->plus(s)) {
        s += n_size;
        n->size_flags = n_size | prev_used;
      } else if (n->plus(n_size) == c) {
        s += n_size;
        c->size_flags = c->size() | prev_used;
        c = n;
      } else {
        break;
      }
      link = link_of(link);
    }
    if (s != alone) c->size_flags = s | used | (c->size_flags & prev_used);
    q = link;
    count_out(s);
    file_remainder(c, s);
  }
  if (top_size > trim_check) shrink_top(0);
  unlock();
}

}  // namespace kelto::container::detail

// In-place commands: growing a block into the memory after it or into a free chunk before it,
// shrinking it where it lies, and the command entry point that falls back to a new block. The
// heap never moves block contents; after a backward growth the caller moves them.
#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "heap/asan_view.hpp"
#include "heap/heap.hpp"
#include "heap/release.hpp"

namespace kelto::container::detail {

namespace {

// Chunk size for a request; requests at or above the limit get the largest size, which nothing
// can satisfy as a minimum and which means "as much as there is" as a wish.
inline std::size_t pad_or_max(std::size_t n) noexcept {
  return n >= request_limit ? ~std::size_t{0} : pad_request(n);
}

// n taken up to a multiple of unit; false on overflow.
inline bool round_up_to(std::size_t n, std::size_t unit, std::size_t& out) noexcept {
  const std::size_t rest = n % unit;
  if (rest == 0) {
    out = n;
    return true;
  }
  return !compiler::add_overflows<std::size_t>(n, unit - rest, &out);
}

}  // namespace

bool backward_step(std::size_t s, std::size_t current, std::size_t wanted, std::size_t& unit,
                   std::size_t& need) noexcept {
  // Object size 0 has no whole objects. For a power of two, or a multiple of 4 that is not one,
  // the step is the gap itself or a few objects more, so a wanted size that is not a whole number
  // of objects would give a step that is not a multiple of 16: the growth does not go ahead. Any
  // other object size steps by whole multiples of lcm(s, 16), which is aligned for every wanted
  // size. Neither refusal is a heap corruption, so the rest of the command still runs.
  if (s == 0 || wanted >= request_limit) return false;
  if (wanted % s != 0 && (is_power_of_two(s) || s % 4 == 0)) return false;
  const std::size_t whole = current - current % s;
  if (wanted <= whole) return false;  // callers only ask for growth
  const std::size_t big = s > chunk_alignment ? s : chunk_alignment;
  const std::size_t small = s > chunk_alignment ? chunk_alignment : s;
  const std::size_t gap = wanted - whole;
  if (is_power_of_two(s)) {
    unit = big;
    return round_up_to(gap, unit, need);
  }
  if (s % 16 == 0) {
    unit = s;
    need = gap;
    return true;
  }
  if (s % 8 == 0) {
    if (compiler::multiply_overflows<std::size_t>(s, 2, &unit)) return false;
    need = gap;
    return need % 16 == 0 || !compiler::add_overflows<std::size_t>(need, s, &need);
  }
  if (s % 4 == 0) {
    if (compiler::multiply_overflows<std::size_t>(s, 4, &unit)) return false;
    need = gap;
    const std::size_t k = (need / 4) % 4;
    if (k == 0) return true;
    std::size_t extra;
    if (compiler::multiply_overflows<std::size_t>((s & 8) ? k : 4 - k, s, &extra)) return false;
    return !compiler::add_overflows<std::size_t>(need, extra, &need);
  }
  std::size_t a = big, b = small;
  while (b != 0) {
    const std::size_t t = a % b;
    a = b;
    b = t;
  }
  if (compiler::multiply_overflows<std::size_t>(big / a, small, &unit)) return false;
  return round_up_to(gap, unit, need);
}

const char* heap::chunk_problem(const void* block) noexcept {
  // Before the first segment there is no live block at all.
  if (!block || !top) return "not a block of this heap";
  chunk* c = chunk::of(const_cast<void*>(block));
  if (!in_segment(c)) return is_live_direct(c) ? nullptr : "not a live block";
  if (c->is_free() || c->is_direct() || overlaps_free_ends(c, c->size())) return "not a live block";
  chunk* next = c->plus(c->size());
  if (next <= c || !next->prev_in_use()) return "block's successor does not know it is in use";
  return nullptr;
}

chunk* heap::live_chunk(const void* block) noexcept {
  if (const char* problem = chunk_problem(block)) corruption(problem, block);
  return chunk::of(const_cast<void*>(block));
}

// c comes from live_chunk, which has checked its tag and its successor's.
bool heap::grow_forward(chunk* c, std::size_t min_nb, std::size_t want_nb) noexcept {
  const std::size_t size = c->size();
  chunk* next = c->plus(size);
  const std::size_t own_prev = c->size_flags & prev_used;

  if (c->is_direct()) {
    // A mapping is never enlarged; it serves a wish it already covers without too much slack.
    const auto covers = [&](std::size_t nb) {
      return nb >= small_chunk_limit && size >= nb && size - nb >= word_size &&
             size - nb <= 2 * granularity();
    };
    return covers(want_nb) || covers(min_nb);
  }

  if (size >= min_nb) {
    const std::size_t keep = size < want_nb ? size : want_nb;
    if (size - keep < min_chunk) return true;
    c->size_flags = keep | used | own_prev;
    chunk* t = c->plus(keep);
    t->size_flags = (size - keep) | used | prev_used;
    file_remainder(t, size - keep);
    return true;
  }

  if (next == top) {
    const std::size_t total = size + top_size;
    if (total <= min_nb) return false;
    if (want_nb >= total) want_nb = total - chunk_alignment;  // the top keeps 16 bytes
    c->size_flags = want_nb | used | own_prev;
    top = c->plus(want_nb);
    top_size = total - want_nb;
    top->size_flags = top_size | prev_used;
    return true;
  }

  if (next == spare) {
    const std::size_t total = size + spare_size;
    if (total < min_nb) return false;
    const std::size_t keep = total < want_nb ? total : want_nb;
    if (total - keep >= min_chunk) {
      c->size_flags = keep | used | own_prev;
      spare = c->plus(keep);
      spare_size = total - keep;
      make_free_chunk(spare, spare_size);  // the chunk after it keeps PREV_USED clear
    } else {
      spare = nullptr;
      spare_size = 0;
      c->size_flags = total | used | own_prev;
      c->plus(total)->size_flags |= prev_used;
    }
    return true;
  }

  if (next->is_used()) return false;

  const std::size_t next_size = next->size();
  const std::size_t total = size + next_size;
  if (total < min_nb) return false;
  const std::size_t keep = total < want_nb ? total : want_nb;
  unlink_free_chunk(next, next_size);
  if (total - keep < min_chunk) {
    c->size_flags = total | used | own_prev;
    c->plus(total)->size_flags |= prev_used;
  } else {
    c->size_flags = keep | used | own_prev;
    chunk* t = c->plus(keep);
    mark_in_use(t, total - keep);
    file_remainder(t, total - keep);
  }
  return true;
}

void* heap::grow_in_place(unsigned command, void* block, std::size_t limit, std::size_t preferred,
                          std::size_t* received, std::size_t object_size,
                          bool by_preferred) noexcept {
  chunk* c = live_chunk(block);
  const std::size_t old = c->size();
  *received = c->usable();
  if (limit <= *received) return block;

  if ((command & CMD_GROW_FORWARD) && grow_forward(c, pad_or_max(limit), pad_or_max(preferred))) {
    *received = c->usable();
    show_block(c);
    count_in(c->size() - old);
    return block;
  }

  // A directly mapped chunk's prev_size is the offset in its mapping, not a free predecessor.
  if (!(command & CMD_GROW_BACKWARD) || c->prev_in_use() || c->is_direct()) return nullptr;
  const std::size_t ps = c->prev_size;
  chunk* prev = c->minus(ps);
  std::size_t unit, need;
  if (!backward_step(object_size, *received, by_preferred ? preferred : limit, unit, need))
    return nullptr;
  if (below_heap(prev)) corruption("free predecessor below the heap", prev);
  if (ps < need) return nullptr;

  if (ps - need < min_chunk) {
    // No chunk could remain before the block: take the predecessor whole.
    if (ps % unit != 0) return nullptr;
    if (prev == spare) {
      spare = nullptr;
      spare_size = 0;
    } else {
      unlink_free_chunk(prev, ps);
    }
    prev->size_flags = (ps + old) | used | (prev->size_flags & prev_used);
    prev->plus(ps + old)->size_flags |= prev_used;
    *received += ps;
    show_block(prev);
    count_in(ps);
    return prev->block();
  }

  const std::size_t rest = ps - need;
  if (prev == spare) {
    spare_size = rest;
  } else {
    unlink_free_chunk(prev, ps);
  }
  make_free_chunk(prev, rest);
  if (prev != spare) insert_free_chunk(prev, rest);
  chunk* n = c->minus(need);
  n->size_flags = (need + old) | used;
  n->plus(need + old)->size_flags |= prev_used;
  *received = need + old - word_size;
  show_block(n);
  count_in(need);
  return n->block();
}

int heap::shrink_block(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received,
                       int commit) noexcept {
  chunk* c = live_chunk(block);
  *received = c->usable();
  if (minimum >= request_limit || maximum >= request_limit) return 0;
  if (minimum < min_chunk - word_size - 1) minimum = min_chunk - word_size - 1;
  if (minimum > maximum) return 0;
  const std::size_t nb = pad_request(minimum);
  const std::size_t size = c->size();
  if (nb > size || c->is_direct()) return 0;
  const std::size_t rest = size - nb;
  if (rest < min_chunk) return 0;
  if (commit) {
    c->size_flags = nb | used | (c->size_flags & prev_used);
    chunk* t = c->plus(nb);
    t->size_flags = rest | used | prev_used;
    *received = nb - word_size;
    free_block(t->block());
  } else {
    *received = nb - word_size;
  }
  return 1;
}

kelto_cont_command_ret_impl heap::allocation_command(unsigned command, std::size_t object_size,
                                                     std::size_t limit, std::size_t preferred,
                                                     std::size_t* received, void* reuse) noexcept {
  kelto_cont_command_ret_impl result{nullptr, 0};
  std::size_t ignored;
  if (!received) received = &ignored;
  ensure_initialized();
  if (command & (CMD_SHRINK | CMD_SHRINK_PROBE)) {
    lock();
    if (shrink_block(reuse, preferred, limit, received, (command & CMD_SHRINK) ? 1 : 0))
      result.block = reuse;
    unlock();
    return result;
  }
  *received = 0;
  if (preferred < limit) return result;
  const bool grows = reuse && (command & (CMD_GROW_FORWARD | CMD_GROW_BACKWARD));
  lock();
  if (grows) {
    if (void* m = grow_in_place(command, reuse, limit, preferred, received, object_size, true)) {
      result = {m, 1};
    }
  }
  if (!result.block && (command & CMD_NEW_BLOCK)) {
    if (void* m = new_block(preferred, limit, received)) result = {m, 0};
  }
  if (!result.block && grows) {
    if (void* m = grow_in_place(command, reuse, limit, preferred, received, object_size, false)) {
      result = {m, 1};
    }
  }
  unlock();
  return result;
}

int heap::grow(void* block, std::size_t minimum, std::size_t maximum,
               std::size_t* received) noexcept {
  // A range whose top lies below its bottom has no size in it.
  if (maximum < minimum) return 0;
  lock();
  chunk* c = live_chunk(block);
  const std::size_t old = c->size();
  const bool ok = grow_forward(c, pad_or_max(minimum), pad_or_max(maximum));
  if (ok) {
    show_block(c);
    count_in(c->size() - old);
    if (received) *received = c->usable();
  }
  unlock();
  return ok ? 1 : 0;
}

int heap::shrink(void* block, std::size_t minimum, std::size_t maximum, std::size_t* received,
                 int commit) noexcept {
  std::size_t ignored;
  if (!received) received = &ignored;
  lock();
  const int result = shrink_block(block, minimum, maximum, received, commit);
  unlock();
  return result;
}

}  // namespace kelto::container::detail

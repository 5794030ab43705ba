// The slow paths of the spans of small blocks: refills, the frees that change a span's standing,
// spans made, given back, abandoned and adopted, and their check.
#include "malloc/small_spans.hpp"

#include <sys/auxv.h>

#include <cstring>

#include <initializer_list>

#include "common/compiler.hpp"
#include "heap/heap.hpp"
#include "malloc/fork_points.hpp"
#include "malloc/page_map.hpp"
#include "malloc/shared_spans.hpp"
#include "malloc/thread_cache.hpp"
#include "platform/thread.hpp"

namespace kelto::malloc_impl {

// The figures the malloc guide gives of spans.
static_assert(largest_span_request == 4096 && span_bytes == 64 * 1024 && span_classes == 28);
static_assert(spans_per_mapping == 16 && kept_empty_spans == 128);
static_assert(kept_empty_spans * span_bytes == 128 * 64 * 1024);

span empty_span{};
std::uintptr_t span_mark_key = 0;

namespace {
char kept_marker;
}  // namespace
thread_cache* const kept_owner = reinterpret_cast<thread_cache*>(&kept_marker);
namespace {
char shared_marker;
}  // namespace
thread_cache* const shared_owner = reinterpret_cast<thread_cache*>(&shared_marker);

namespace {

// The owner of an abandoned span: no thread's cache.
char abandoned_marker;
thread_cache* const abandoned = reinterpret_cast<thread_cache*>(&abandoned_marker);

// Under the spans lock: every span, and the abandoned ones of each class.
std::uint32_t spans_lock_word = 0;
span* all_spans = nullptr;
span_list abandoned_spans[span_classes];
// Empty spans, the most recently emptied last.
span* kept[kept_empty_spans];
unsigned kept_count = 0;

// Spans lock held: keeps s, and returns the span that makes room for it (the one kept longest),
// which the caller unmaps; null when there was room.
span* keep_locked(span* s) noexcept {
  span* evicted = nullptr;
  if (kept_count == kept_empty_spans) {
    evicted = kept[0];
    for (unsigned i = 1; i < kept_count; ++i) kept[i - 1] = kept[i];
    --kept_count;
  }
  kept[kept_count++] = s;
  return evicted;
}

thread_cache* owner_of(const span* s) noexcept {
  return compiler::atomic_load(&s->owner, std::memory_order_relaxed);
}

void update_current(thread_spans& t, unsigned k) noexcept {
  t.current[k] = t.available[k].head ? t.available[k].head : &empty_span;
}

// ---- one span

std::size_t capacity_of(const span* s) noexcept {
  return (s->end - (reinterpret_cast<const char*>(s) + span_first_block(s->cls))) / s->block_size;
}

// The remote list taken over: true when it held blocks.
bool take_remote(span* s) noexcept {
  if (compiler::atomic_load(&s->remote, std::memory_order_relaxed) == nullptr) return false;
  void** list = static_cast<void**>(
      compiler::atomic_exchange(&s->remote, nullptr, std::memory_order_acquire));
  if (!list) return false;
  fork_point("take_remote");
  // More blocks than are out (a block freed twice links to itself) is a double free.
  std::uint32_t n = 1;
  void** last = list;
  while (last[0]) {
    if (n == s->used) corruption("double free (small block)", list);
    last = static_cast<void**>(last[0]);
    ++n;
  }
  if (n > s->used) corruption("double free (small block)", list);
  last[0] = s->free;
  s->free = list;
  s->used -= n;
  return true;
}

}  // namespace

// Blocks never handed out onto the free list, up to the end of the page the first one ends in
// (pages of a span are touched only as its blocks are needed): true when there was room.
bool carve(span* s) noexcept {
  const std::size_t size = s->block_size;
  char* first = s->untouched;
  if (first + size > s->end) return false;
  char* limit =
      reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(first + size) + 4095) & ~4095ul);
  if (limit > s->end) limit = s->end;
  // Each block carries the mark of a free block from the start: a free of one that was never
  // handed out reaches the slow path, which finds it on the list.
  char* b = first;
  for (; b + 2 * size <= limit; b += size) {
    reinterpret_cast<void**>(b)[0] = b + size;
    reinterpret_cast<void**>(b)[1] = free_mark(s);
  }
  reinterpret_cast<void**>(b)[0] = s->free;
  reinterpret_cast<void**>(b)[1] = free_mark(s);
  // The untouched mark moves before the blocks are listed, in this order for a fork() that
  // another thread makes between the two stores: the child then finds them neither listed nor
  // untouched (leaked), never both (handed out twice).
  compiler::atomic_store(&s->untouched, b + size, std::memory_order_relaxed);
  fork_point("carve");
  compiler::atomic_store(&s->free, static_cast<void*>(first), std::memory_order_release);
  return true;
}

namespace {

bool has_free(span* s) noexcept { return s->free || take_remote(s) || carve(s); }

void enlist(span* s) noexcept {
  s->all_prev = nullptr;
  s->all_next = all_spans;
  if (all_spans) all_spans->all_prev = s;
  all_spans = s;
}

void delist(span* s) noexcept {
  if (s->all_prev)
    s->all_prev->all_next = s->all_next;
  else
    all_spans = s->all_next;
  if (s->all_next) s->all_next->all_prev = s->all_prev;
}

// A kept span (the most recently emptied), or one of a new mapping whose others are kept; null
// when the system has none.
span* take_span() noexcept {
  spans_lock();
  span* s = kept_count != 0 ? kept[--kept_count] : nullptr;
  spans_unlock();
  if (s) return s;
  unsigned count = spans_per_mapping;
  char* m = static_cast<char*>(map_granules(count));
  if (!m) m = static_cast<char*>(map_granules(count = 1));
  if (!m) return nullptr;
  for (unsigned i = 1; i < count; ++i) {
    spans_lock();
    span* evicted = keep_locked(reinterpret_cast<span*>(m + i * span_bytes));
    spans_unlock();
    if (evicted) unmap_granules(evicted, 1);
  }
  return reinterpret_cast<span*>(m);
}

// From the random bytes the kernel gives every process: no call, no allocation. Threads that
// race here compute the same key.
void choose_mark_key() noexcept {
  std::uintptr_t key = 0x9E3779B97F4A7C15u;
  if (const auto* random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM)))
    std::memcpy(&key, random + 8, sizeof key);
  compiler::atomic_store(&span_mark_key, key | 1u, std::memory_order_relaxed);
}

}  // namespace

span* make_span(thread_cache* c, unsigned k) noexcept {
  if (KELTO_UNLIKELY(span_mark_key == 0)) choose_mark_key();
  span* s = take_span();
  if (!s) return nullptr;
  s->free = nullptr;
  s->used = 0;
  s->block_size = static_cast<std::uint32_t>(span_block_size(k));
  s->untouched = reinterpret_cast<char*>(s) + span_first_block(k);
  s->end = reinterpret_cast<char*>(s) + span_bytes;
  s->cls = static_cast<std::uint8_t>(k);
  s->full = false;
  s->first = static_cast<std::uint16_t>(span_first_block(k));
  s->reciprocal =
      static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + s->block_size - 1) / s->block_size);
  s->remote = nullptr;
  // The page map has called its granule a span's since it was mapped; the owner comes last, and
  // with it the span becomes live for free().
  compiler::atomic_store(&s->owner, c, std::memory_order_release);
  spans_lock();
  enlist(s);
  spans_unlock();
  return s;
}

// A span no list holds any more, with no block out: kept for reuse (the span kept longest may be
// unmapped for it).
void give_back(span* s) noexcept {
  compiler::atomic_store(&s->owner, kept_owner, std::memory_order_relaxed);
  spans_lock();
  delist(s);
  span* evicted = keep_locked(s);
  spans_unlock();
  if (evicted) unmap_granules(evicted, 1);
}

namespace {

// An abandoned span of class k, now the caller's; null when there is none.
span* adopt(thread_cache* c, unsigned k) noexcept {
  span_list& l = abandoned_spans[k];
  if (compiler::atomic_load(&l.head, std::memory_order_relaxed) == nullptr) return nullptr;
  spans_lock();
  span* s = l.head;
  if (s) {
    unlink(l, s);
    compiler::atomic_store(&s->owner, c, std::memory_order_relaxed);
    fork_point("adopt");
  }
  spans_unlock();
  return s;
}

void make_full(thread_spans& t, span* s) noexcept {
  unlink(t.available[s->cls], s);
  s->full = true;
  push_back(t.full[s->cls], s);
}

// Bumped by malloc_trim: each thread sweeps its own spans at its next refill, since only the
// owner may change them.
std::uint32_t trim_requests = 0;

// Every span of the thread takes its remote list over; the empty ones go back (current ones
// too), and a full one that got blocks back joins those that serve.
void sweep_spans(thread_spans& t) noexcept {
  t.trims_seen = compiler::atomic_load(&trim_requests, std::memory_order_relaxed);
  for (unsigned k = 0; k < span_classes; ++k) {
    for (span_list* l : {&t.available[k], &t.full[k]}) {
      for (span* s = l->head; s;) {
        span* next = s->next;
        take_remote(s);
        if (s->used == 0) {
          unlink(*l, s);
          give_back(s);
        } else if (s->full && s->free) {
          unlink(*l, s);
          s->full = false;
          push_back(t.available[k], s);
        }
        s = next;
      }
    }
    update_current(t, k);
  }
}

}  // namespace

void spans_lock() noexcept { spin::lock(&spans_lock_word, lock_wait{}); }

void spans_unlock() noexcept { spin::unlock(&spans_lock_word); }

void* span_refill(thread_spans& t, thread_cache* c, unsigned k) noexcept {
  if (KELTO_UNLIKELY(compiler::atomic_load(&trim_requests, std::memory_order_relaxed) !=
                     t.trims_seen)) {
    sweep_spans(t);
    if (void* m = span_pop(t, k)) return m;
  }
  // The spans that may have free blocks, current first; those that have none become full.
  while (span* s = t.available[k].head) {
    if (has_free(s)) {
      t.current[k] = s;
      return span_pop(t, k);
    }
    make_full(t, s);
  }
  // A few full spans, oldest first, for blocks other threads gave back.
  for (int i = 0; i < 4 && t.full[k].head; ++i) {
    span* s = t.full[k].head;
    unlink(t.full[k], s);
    if (take_remote(s)) {
      s->full = false;
      push_front(t.available[k], s);
      t.current[k] = s;
      return span_pop(t, k);
    }
    push_back(t.full[k], s);
  }
  // Spans of threads that ended, those with blocks still out (the empty ones are kept, for any
  // class); then a new one.
  span* s;
  while ((s = adopt(c, k)) != nullptr) {
    s->full = false;
    take_remote(s);
    if (s->used == 0) {
      give_back(s);
      continue;
    }
    if (has_free(s)) break;
    s->full = true;
    push_back(t.full[k], s);
  }
  if (!s) s = make_span(c, k);
  t.current[k] = &empty_span;
  if (!s) return nullptr;
  push_front(t.available[k], s);
  t.current[k] = s;
  if (!has_free(s)) return nullptr;  // a span always holds a block
  return span_pop(t, k);
}

void span_free_slow(thread_spans& t, span* s, void* block) noexcept {
  void** b = static_cast<void**>(block);
  if (!holds_block(s, block, s->untouched))
    corruption("free of a pointer that is no block (small block)", block);
  if (b[1] == free_mark(s)) {
    // The mark may be the caller's own data; only the lists can tell: the owner's, and the one
    // other threads push to, whose links only the owner ever changes.
    std::size_t n = capacity_of(s);
    for (void* e = s->free; e && n-- != 0; e = *static_cast<void**>(e)) {
      if (e == block) corruption("double free (small block)", block);
    }
    n = capacity_of(s);
    for (void* e = compiler::atomic_load(&s->remote, std::memory_order_acquire); e && n-- != 0;
         e = *static_cast<void**>(e)) {
      if (e == block) corruption("double free (small block freed by another thread)", block);
    }
  }
  if (s->used == 0) corruption("free of a block not in use (small block)", block);
  --s->used;
  b[0] = s->free;
  b[1] = free_mark(s);
  s->free = block;
  const unsigned k = s->cls;
  if (s->full) {
    unlink(t.full[k], s);
    s->full = false;
    push_back(t.available[k], s);
    update_current(t, k);
  }
  if (s->used == 0 && s != t.current[k]) span_emptied(t, s);
}

void span_emptied(thread_spans& t, span* s) noexcept {
  unlink(t.available[s->cls], s);
  give_back(s);
}

namespace {

// Whether `block` is met on a list of s that starts at `head` and that its owner may change
// meanwhile: only a link that starts a carved block of s and carries the free mark is followed,
// so that the walk stays in the span and ends at the first block handed out since. Meeting the
// block means it was free at some moment of the walk.
bool seen_on_list(const span* s, const void* head, const void* block) noexcept {
  const char* untouched = compiler::atomic_load(&s->untouched, std::memory_order_relaxed);
  const void* const mark = free_mark(s);
  const void* e = head;
  for (std::size_t n = capacity_of(s); e && n-- != 0;) {
    if (e == block) return true;
    if (!holds_block(s, e, untouched)) return false;
    void* const* w = static_cast<void* const*>(e);
    if (compiler::atomic_load(&w[1], std::memory_order_relaxed) != mark) return false;
    e = compiler::atomic_load(&w[0], std::memory_order_relaxed);
  }
  return false;
}

}  // namespace

bool span_block_seen_free(const span* s, const void* block) noexcept {
  return seen_on_list(s, compiler::atomic_load(&s->free, std::memory_order_acquire), block) ||
         seen_on_list(s, compiler::atomic_load(&s->remote, std::memory_order_acquire), block);
}

void span_free_remote(span* s, void* block) noexcept {
  if (const char* problem = span_block_problem(s, block)) corruption(problem, block);
  if (owner_of(s) == shared_owner) {
    shared_free(s, block);
    return;
  }
  void** b = static_cast<void**>(block);
  // Carrying the free mark: freed already (by its owner or another thread), or carved and never
  // handed out, or the caller's data reads so. Pushed here, a block on the owner's list would
  // chain that list into this one.
  if (span_block_is_free(s, block))
    corruption("double free (small block freed by another thread)", block);
  b[1] = free_mark(s);
  void* head = compiler::atomic_load(&s->remote, std::memory_order_relaxed);
  do {
    b[0] = head;
  } while (!compiler::atomic_compare_exchange_weak(
      &s->remote, &head, block, std::memory_order_release, std::memory_order_relaxed));
}

void abandon_spans(thread_spans& t) noexcept {
  span* keep = nullptr;  // spans with blocks out, linked through next
  for (unsigned k = 0; k < span_classes; ++k) {
    for (span_list* l : {&t.available[k], &t.full[k]}) {
      while (span* s = l->head) {
        unlink(*l, s);
        take_remote(s);
        if (s->used == 0) {
          give_back(s);
        } else {
          s->next = keep;
          keep = s;
        }
      }
    }
    t.current[k] = &empty_span;
  }
  if (!keep) return;
  spans_lock();
  while (span* s = keep) {
    keep = s->next;
    s->full = false;
    compiler::atomic_store(&s->owner, abandoned, std::memory_order_relaxed);
    push_front(abandoned_spans[s->cls], s);
  }
  spans_unlock();
}

bool release_empty_spans(thread_spans* t) noexcept {
  compiler::atomic_fetch_add(&trim_requests, 1u, std::memory_order_relaxed);
  if (t) sweep_spans(*t);
  span* empty = nullptr;
  spans_lock();
  for (span_list& l : abandoned_spans) {
    for (span* s = l.head; s;) {
      span* next = s->next;
      take_remote(s);
      if (s->used == 0) {
        unlink(l, s);
        s->next = empty;
        empty = s;
      }
      s = next;
    }
  }
  spans_unlock();
  while (span* s = empty) {
    empty = s->next;
    give_back(s);
  }
  spans_lock();
  span* unused[kept_empty_spans];
  const unsigned count = kept_count;
  for (unsigned i = 0; i < count; ++i) unused[i] = kept[i];
  kept_count = 0;
  spans_unlock();
  for (unsigned i = 0; i < count; ++i) unmap_granules(unused[i], 1);
  return count != 0;
}

void abandon_orphan_spans_locked(const thread_cache* keep) noexcept {
  for (span* s = all_spans; s; s = s->all_next) {
    thread_cache* owner = owner_of(s);
    if (owner == keep || owner == abandoned || owner == shared_owner) continue;
    s->full = false;
    compiler::atomic_store(&s->owner, abandoned, std::memory_order_relaxed);
    push_front(abandoned_spans[s->cls], s);
  }
}

const char* check_span(const span* s, const thread_cache* owner, const void** where) noexcept {
  *where = s;
  const char* base = reinterpret_cast<const char*>(s);
  if (owner_of(s) != owner) return "span on a list of another owner";
  if (s->cls >= all_span_classes || s->block_size != span_block_size(s->cls))
    return "span of no size class";
  const char* first = base + span_first_block(s->cls);
  if (s->end != base + span_bytes || s->untouched < first || s->untouched > s->end)
    return "span bounds";
  const std::size_t carved = (s->untouched - first) / s->block_size;
  std::size_t listed = 0;
  for (const void* e = s->free; e; e = *static_cast<void* const*>(e)) {
    *where = e;
    const char* p = static_cast<const char*>(e);
    if (p < first || p >= s->untouched || (p - first) % s->block_size != 0)
      return "free block outside its span";
    if (++listed > carved) return "free list of a span runs in a circle";
  }
  *where = s;
  if (listed + s->used > carved) return "span counts more blocks than it has";
  return nullptr;
}

const char* check_spans(const thread_cache* c, const void** where) noexcept {
  const char* problem = nullptr;
  spans_lock();
  for (unsigned k = 0; k < span_classes && !problem; ++k) {
    for (const span* s = abandoned_spans[k].head; s && !problem; s = s->next)
      problem = check_span(s, abandoned, where);
  }
  spans_unlock();
  for (unsigned k = 0; c && k < span_classes && !problem; ++k) {
    for (const span_list* l : {&c->spans.available[k], &c->spans.full[k]}) {
      for (const span* s = l->head; s && !problem; s = s->next) {
        problem = check_span(s, c, where);
        if (!problem && (s->cls != k || s->full != (l == &c->spans.full[k])))
          problem = "span on the wrong list";
      }
    }
  }
  return problem;
}

}  // namespace kelto::malloc_impl

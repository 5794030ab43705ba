// The spans of the shared classes: their lists under each class's lock, and the threads' caches
// of their blocks.
#include "malloc/shared_spans.hpp"

#include "common/compiler.hpp"
#include "common/spin_lock.hpp"
#include "malloc/front.hpp"
#include "malloc/page_map.hpp"
#include "malloc/thread_cache.hpp"

namespace kelto::malloc_impl {
namespace {

struct shared_class {
  std::uint32_t lock;
  // Spans that have free blocks or untouched room; a span off the list (`full`) has neither,
  // and joins it again when a block comes back.
  span_list spans;
  // Spans on the list with no block out.
  std::uint32_t empty;
};

// Empty spans a class keeps before it gives one back: a class whose blocks come and go in
// batches would otherwise give a span back and map a fresh one, page faults and all, each time.
constexpr std::uint32_t empty_spans_kept = 4;

shared_class classes[shared_span_classes];

unsigned index_of(unsigned k) noexcept { return k - span_classes; }

void lock_class(shared_class& sc) noexcept {
  let_forks_pass();
  spin::lock(&sc.lock, lock_wait{});
  fork_point("shared_class_lock");
}

void unlock_class(shared_class& sc) noexcept { spin::unlock(&sc.lock); }

// Class lock held: up to `want` blocks of class k, linked through their first word and still
// carrying the free mark, counted out of their spans; `*taken` says how many.
void* take_blocks_locked(shared_class& sc, unsigned k, std::uint32_t want,
                         std::uint32_t* taken) noexcept {
  // In the spans' order, which hands out neighbours one after another.
  void* list = nullptr;
  void** tail = &list;
  std::uint32_t n = 0;
  while (n < want) {
    span* s = sc.spans.head;
    if (!s) {
      s = make_span(shared_owner, k);
      if (!s) break;
      push_front(sc.spans, s);
    }
    if (s->used == 0 && sc.empty != 0) --sc.empty;
    if (!s->free && !carve(s)) {
      unlink(sc.spans, s);
      s->full = true;
      continue;
    }
    while (n < want && s->free) {
      void** b = static_cast<void**>(s->free);
      s->free = b[0];
      ++s->used;
      b[0] = nullptr;
      *tail = b;
      tail = b;
      ++n;
    }
  }
  *taken = n;
  return list;
}

// Class lock held: a block back on its span's free list. A span it empties is kept, or given
// back when the class keeps enough; `may_give_back` is false where the spans lock is held.
void put_block_locked(shared_class& sc, void* block, bool may_give_back) noexcept {
  span* s = span_of(block);
  if (s->used == 0) corruption("double free (block of a shared span)", block);
  void** b = static_cast<void**>(block);
  b[0] = s->free;
  s->free = block;
  --s->used;
  if (s->full) {
    s->full = false;
    push_back(sc.spans, s);
  }
  if (s->used != 0) return;
  if (sc.empty < empty_spans_kept || !may_give_back) {
    ++sc.empty;
    return;
  }
  unlink(sc.spans, s);
  give_back(s);
}

void put_blocks(unsigned i, void* list) noexcept {
  if (!list) return;
  shared_class& sc = classes[i];
  lock_class(sc);
  while (list) {
    void* next = *static_cast<void**>(list);
    put_block_locked(sc, list, true);
    list = next;
  }
  unlock_class(sc);
}

// Keeps the first `keep` blocks of the cache's class i (the most recently freed) and gives the
// others back.
void shrink_cache(shared_blocks& b, unsigned i, std::uint32_t keep) noexcept {
  void* rest = b.head[i];
  if (keep == 0) {
    b.head[i] = nullptr;
  } else {
    void** last = static_cast<void**>(b.head[i]);
    for (std::uint32_t n = 1; n < keep; ++n) last = static_cast<void**>(last[0]);
    rest = last[0];
    last[0] = nullptr;
  }
  b.count[i] = keep;
  put_blocks(i, rest);
}

}  // namespace

void* shared_allocate(thread_cache* c, unsigned k) noexcept {
  const unsigned i = index_of(k);
  if (c) {
    if (void** b = static_cast<void**>(c->shared.head[i])) {
      c->shared.head[i] = b[0];
      --c->shared.count[i];
      b[1] = nullptr;  // the mark of a free block
      return b;
    }
  }
  shared_class& sc = classes[i];
  std::uint32_t taken = 0;
  lock_class(sc);
  void* list = take_blocks_locked(sc, k, c ? shared_cache_capacity(k) / 2 : 1, &taken);
  unlock_class(sc);
  if (taken == 0) return nullptr;
  void** b = static_cast<void**>(list);
  if (c) {
    c->shared.head[i] = b[0];
    c->shared.count[i] = taken - 1;
  }
  b[1] = nullptr;
  return b;
}

void shared_free(span* s, void* block) noexcept {
  void** b = static_cast<void**>(block);
  void* const mark = free_mark(s);
  // One exchange: of two threads that free a block at once, the second sees the first's mark.
  if (compiler::atomic_exchange(&b[1], mark, std::memory_order_relaxed) == mark)
    corruption("double free (block of a shared span)", block);
  const unsigned i = index_of(s->cls);
  thread_cache* c = current_cache;
  if (!c) {
    b[0] = nullptr;
    put_blocks(i, block);
    return;
  }
  b[0] = c->shared.head[i];
  c->shared.head[i] = block;
  const std::uint32_t capacity = shared_cache_capacity(s->cls);
  if (++c->shared.count[i] > capacity) shrink_cache(c->shared, i, capacity / 2);
}

void shared_return_all(shared_blocks& b) noexcept {
  for (unsigned i = 0; i < shared_span_classes; ++i) shrink_cache(b, i, 0);
}

bool shared_trim(shared_blocks* b) noexcept {
  if (b) shared_return_all(*b);
  bool given = false;
  for (shared_class& sc : classes) {
    span* empty = nullptr;  // linked through next
    lock_class(sc);
    for (span* s = sc.spans.head; s;) {
      span* next = s->next;
      if (s->used == 0) {
        unlink(sc.spans, s);
        s->next = empty;
        empty = s;
      }
      s = next;
    }
    sc.empty = 0;
    unlock_class(sc);
    while (span* s = empty) {
      empty = s->next;
      give_back(s);
      given = true;
    }
  }
  return given;
}

void shared_lock_all() noexcept {
  for (shared_class& sc : classes) spin::lock(&sc.lock, lock_wait{});
}

void shared_unlock_all() noexcept {
  for (shared_class& sc : classes) spin::unlock(&sc.lock);
}

void shared_return_all_locked(shared_blocks& b) noexcept {
  for (unsigned i = 0; i < shared_span_classes; ++i) {
    for (void* e = b.head[i]; e;) {
      void* next = *static_cast<void**>(e);
      put_block_locked(classes[i], e, false);
      e = next;
    }
    b.head[i] = nullptr;
    b.count[i] = 0;
  }
}

const char* check_shared_spans(const void** where) noexcept {
  const char* problem = nullptr;
  for (unsigned i = 0; i < shared_span_classes && !problem; ++i) {
    shared_class& sc = classes[i];
    lock_class(sc);
    for (const span* s = sc.spans.head; s && !problem; s = s->next) {
      problem = check_span(s, shared_owner, where);
      if (!problem && (s->cls != span_classes + i || s->full)) problem = "span on the wrong list";
    }
    unlock_class(sc);
  }
  return problem;
}

}  // namespace kelto::malloc_impl

// The slow paths of the per-thread caches: refills and flushes under one acquisition of the heap
// lock, a cache for each thread that allocates, and its drain when the thread ends or does not
// exist any more (in the child of fork()).
#include "malloc/thread_cache.hpp"

#include <pthread.h>

#include <cstring>

#include "malloc/front.hpp"
#include "malloc/large_blocks.hpp"

namespace kelto::malloc_impl {

__thread thread_cache* current_cache = nullptr;

namespace {

using container::detail::chunk;
using container::detail::corruption;

// Whether the calling thread may still be given a cache: not while one is being made for it (the
// C library may allocate in pthread_setspecific), nor after its end or a failure.
enum : unsigned char { cache_none, cache_unavailable };
__thread unsigned char cache_state = cache_none;

pthread_key_t cache_key;
bool caches_started = false;

// Every live cache, under the heap lock.
thread_cache* all_caches = nullptr;

void push_locked(thread_cache* c, void* block, std::size_t size) noexcept {
  const unsigned k = class_of_chunk(size);
  void** b = static_cast<void**>(block);
  b[0] = c->head[k];
  b[1] = c;
  __atomic_store_n(&c->head[k], block, __ATOMIC_RELEASE);
  ++c->count[k];
  c->bytes += size;
}

// Heap lock held: class k keeps `keep` blocks, the others go back to the heap.
void trim_class_locked(thread_cache* c, unsigned k, std::uint32_t keep) noexcept {
  while (c->count[k] > keep) malloc_heap.free_locked(cache_pop(c, k));
}

void trim_all_locked(thread_cache* c, bool halve) noexcept {
  for (unsigned k = 0; k < cache_classes; ++k) trim_class_locked(c, k, halve ? c->count[k] / 2 : 0);
}

// Heap lock held, for a cache whose thread is gone: the lists as the links have them (a fork may
// have caught a count that its list does not show yet), then the cache itself.
void retire_locked(thread_cache* c) noexcept {
  for (unsigned k = 0; k < cache_classes; ++k) {
    for (void* b = c->head[k]; b;) {
      void* next = *static_cast<void**>(b);
      malloc_heap.free_locked(b);
      b = next;
    }
  }
  if (c->prev)
    c->prev->next = c->next;
  else
    all_caches = c->next;
  if (c->next) c->next->prev = c->prev;
  malloc_heap.free_locked(c);
}

void thread_ends(void* value) noexcept {
  current_cache = nullptr;
  cache_state = cache_unavailable;
  abandon_spans(static_cast<thread_cache*>(value)->spans);
  lock_heap();
  retire_locked(static_cast<thread_cache*>(value));
  unlock_heap();
}

}  // namespace

void* cache_refill(thread_cache* c, unsigned k) noexcept {
  container::detail::heap& h = malloc_heap;
  const std::size_t request = class_chunk_size(k) - 8;
  lock_heap();
  void* first = h.allocate_locked(request);
  for (std::uint32_t i = 1; first && i < class_limit(k) / 2; ++i) {
    void* m = h.allocate_locked(request);
    if (!m) break;
    // The heap may hand out a chunk 16 bytes larger than asked for: it goes to its own class.
    const std::size_t size = chunk::of(m)->size();
    if (size > largest_cached_chunk ||
        c->count[class_of_chunk(size)] >= class_limit(class_of_chunk(size)) ||
        c->bytes + size > cache_byte_limit) {
      h.free_locked(m);
      break;
    }
    push_locked(c, m, size);
  }
  unlock_heap();
  release_stale_mappings();
  return first;
}

void cache_push_slow(thread_cache* c, void* block, std::size_t size) noexcept {
  const unsigned k = class_of_chunk(size);
  void** b = static_cast<void**>(block);
  if (b[1] == c) {
    // The mark may be the caller's own data; only the list can tell.
    std::uint32_t n = c->count[k];
    for (void* e = c->head[k]; e && n-- != 0; e = *static_cast<void**>(e)) {
      if (e == block) corruption("double free (thread cache)", block);
    }
  }
  const bool class_full = c->count[k] >= class_limit(k);
  const bool cache_full = c->bytes + size > cache_byte_limit;
  if (!class_full && !cache_full) {
    push_locked(c, block, size);
    return;
  }
  lock_heap();
  if (class_full) trim_class_locked(c, k, class_limit(k) / 2);
  if (cache_full) trim_all_locked(c, true);
  push_locked(c, block, size);
  unlock_heap();
}

thread_cache* cache_for_this_thread() noexcept {
  if (cache_state != cache_none || !__atomic_load_n(&caches_started, __ATOMIC_ACQUIRE))
    return nullptr;
  cache_state = cache_unavailable;
  malloc_heap.ensure_initialized();
  lock_heap();
  auto* c = static_cast<thread_cache*>(malloc_heap.allocate_locked(sizeof(thread_cache)));
  if (c) {
    std::memset(c, 0, sizeof *c);
    for (span*& s : c->spans.current) s = &empty_span;
    c->next = all_caches;
    if (all_caches) all_caches->prev = c;
    all_caches = c;
  }
  unlock_heap();
  if (!c) {
    cache_state = cache_none;  // another request may find memory
    return nullptr;
  }
  // Without the destructor the cache's blocks would be lost when the thread ends.
  if (pthread_setspecific(cache_key, c) != 0) {
    lock_heap();
    retire_locked(c);
    unlock_heap();
    return nullptr;
  }
  current_cache = c;
  return c;
}

void start_thread_caches() noexcept {
  if (pthread_key_create(&cache_key, thread_ends) == 0)
    __atomic_store_n(&caches_started, true, __ATOMIC_RELEASE);
}

void drain_this_thread() noexcept {
  thread_cache* c = current_cache;
  release_empty_spans(c ? &c->spans : nullptr);
  if (!c) return;
  lock_heap();
  trim_all_locked(c, false);
  unlock_heap();
}

void drain_orphans_locked() noexcept {
  for (thread_cache* c = all_caches; c;) {
    thread_cache* next = c->next;
    if (c != current_cache) retire_locked(c);
    c = next;
  }
}

}  // namespace kelto::malloc_impl

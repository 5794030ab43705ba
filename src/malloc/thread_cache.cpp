// A cache for each thread that allocates, and its end when the thread ends or does not exist any
// more (in the child of fork()).
#include "malloc/thread_cache.hpp"

#include <pthread.h>

#include <cstring>

#include "common/compiler.hpp"
#include "malloc/front.hpp"
#include "platform/linux/memory.hpp"

namespace kelto::malloc_impl {

__thread thread_cache* current_cache = nullptr;

namespace {

// Whether the calling thread may still be given a cache: not while one is being made for it (the
// C library may allocate in pthread_setspecific), nor after its end or a failure.
enum : unsigned char { cache_none, cache_unavailable };
__thread unsigned char cache_state = cache_none;

pthread_key_t cache_key;
bool caches_started = false;

// Every live cache, under the heap lock.
thread_cache* all_caches = nullptr;

// Caches live in mappings of their own, never in the heap: a block the program frees twice, whose
// address the heap gave to a cache meanwhile, must not hand the allocator's own state back to the
// program. Retired caches wait on a list (linked through `next`) for the next thread; the page
// map does not know these mappings, so a free of a pointer into one is no block of this
// allocator's.
constexpr std::size_t cache_mapping_bytes = 65536;
thread_cache* spare_caches = nullptr;  // under the heap lock

// Heap lock held: a zeroed cache, or null when the system has no memory for more.
thread_cache* take_cache_locked() noexcept {
  if (!spare_caches) {
    void* m = platform::linux_memory::map_pages(cache_mapping_bytes);
    if (!m) return nullptr;
    auto* slots = static_cast<thread_cache*>(m);
    for (std::size_t i = 0; i < cache_mapping_bytes / sizeof(thread_cache); ++i) {
      slots[i].next = spare_caches;
      spare_caches = &slots[i];
    }
  }
  thread_cache* c = spare_caches;
  spare_caches = c->next;
  std::memset(c, 0, sizeof *c);
  return c;
}

// Heap lock held, for a cache whose spans were abandoned.
void retire_locked(thread_cache* c) noexcept {
  if (c->prev)
    c->prev->next = c->next;
  else
    all_caches = c->next;
  if (c->next) c->next->prev = c->prev;
  c->next = spare_caches;
  spare_caches = c;
}

void thread_ends(void* value) noexcept {
  auto* c = static_cast<thread_cache*>(value);
  current_cache = nullptr;
  cache_state = cache_unavailable;
  shared_return_all(c->shared);
  abandon_spans(c->spans);
  lock_heap();
  retire_locked(c);
  unlock_heap();
}

}  // namespace

thread_cache* cache_for_this_thread() noexcept {
  if (cache_state != cache_none ||
      !compiler::atomic_load(&caches_started, std::memory_order_acquire))
    return nullptr;
  cache_state = cache_unavailable;
  malloc_heap.ensure_initialized();
  lock_heap();
  thread_cache* c = take_cache_locked();
  if (c) {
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
  // Without the destructor the thread's spans would never be abandoned, and stay its own.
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
    compiler::atomic_store(&caches_started, true, std::memory_order_release);
}

bool drain_this_thread() noexcept {
  thread_cache* c = current_cache;
  // Shared spans first: those they give back are unmapped with the other kept ones.
  const bool shared = shared_trim(c ? &c->shared : nullptr);
  return release_empty_spans(c ? &c->spans : nullptr) || shared;
}

void drain_orphans_locked() noexcept {
  for (thread_cache* c = all_caches; c;) {
    thread_cache* next = c->next;
    if (c != current_cache) {
      shared_return_all_locked(c->shared);
      retire_locked(c);
    }
    c = next;
  }
}

}  // namespace kelto::malloc_impl

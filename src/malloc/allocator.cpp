// The process allocator: small blocks from the calling thread's spans, blocks up to 8 KiB from
// spans shared by all threads, others from the heap of the allocation core, large ones in
// mappings of their own, and blocks of the allocator that came before this one.
#include "malloc/allocator.hpp"

#include <dlfcn.h>
#include <errno.h>

#include <cstring>

#include "common/compiler.hpp"
#include "heap/heap.hpp"
#include "malloc/front.hpp"
#include "malloc/large_blocks.hpp"
#include "malloc/page_map.hpp"
#include "malloc/thread_cache.hpp"
#include "platform/linux/memory.hpp"

namespace kelto::malloc_impl {

container::detail::heap malloc_heap{page_map_backend};

namespace {

using container::detail::chunk;
using container::detail::heap;
using container::detail::word_size;

// ---------------------------------------------------------------------------------------------
// Blocks of the allocator that served the process before this one took over (the C library's),
// recognised by the page map, go back to that allocator's own functions.

template <typename F>
F previous(const char* name, F* cache) noexcept {
  F f = compiler::atomic_load(cache, std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    compiler::atomic_store(cache, f, std::memory_order_release);
  }
  return f;
}

using free_function = void (*)(void*);
using usable_function = std::size_t (*)(void*);
free_function previous_free_cache = nullptr;
usable_function previous_usable_cache = nullptr;

}  // namespace

void find_previous_allocator() noexcept {
  previous("free", &previous_free_cache);
  previous("malloc_usable_size", &previous_usable_cache);
}

namespace {

// A block that lies in no page of this allocator is handed to the one before only when its tag
// lies in mapped memory: a block of this allocator freed again after its mapping went back (or a
// wild pointer) would otherwise make that allocator read unmapped memory and die of SIGSEGV
// without a word.
bool foreign_tag_is_mapped(const void* block) noexcept {
  const std::uintptr_t tag = reinterpret_cast<std::uintptr_t>(block) - 2 * word_size;
  constexpr std::uintptr_t page_mask = (std::uintptr_t{1} << page_shift) - 1;
  return platform::linux_memory::page_is_mapped(reinterpret_cast<void*>(tag & ~page_mask));
}

void foreign_free(void* block) noexcept {
  if (!foreign_tag_is_mapped(block))
    corruption("double free or invalid pointer (no block of any allocator)", block);
  // Without an allocator before this one the block cannot be returned anywhere; it stays.
  if (free_function f = previous("free", &previous_free_cache)) f(block);
}

// 0 for a pointer whose tag lies in no mapped memory (a large block freed after its mapping went
// back, or a wild pointer), which the allocator before this one would read and die of.
std::size_t foreign_usable_size(const void* block) noexcept {
  if (!foreign_tag_is_mapped(block)) return 0;
  usable_function f = previous("malloc_usable_size", &previous_usable_cache);
  return f ? f(const_cast<void*>(block)) : 0;
}

// ---------------------------------------------------------------------------------------------
// Heap operations; each takes and releases the heap lock.

// Keeps errno as the caller left it over a call that may try a system call and then succeed
// another way (a failed mremap, a mapping refused before a smaller one is taken).
struct errno_kept {
  int saved = errno;
  ~errno_kept() { errno = saved; }
};

// Whether the tag of a place in one of the heap's segments lies in the heap too (a pointer at the
// start of a page may have its tag in the page before).
bool chunk_tag_in_heap(const void* block) noexcept {
  constexpr std::uintptr_t page_mask = (std::uintptr_t{1} << page_shift) - 1;
  return (reinterpret_cast<std::uintptr_t>(block) & page_mask) >= 2 * word_size ||
         kind_of(chunk::of(block)) == block_kind::chunk;
}

// A place in one of the heap's segments that is to be a block: its tag must be the heap's.
void check_chunk_tag(const void* block) noexcept {
  if (!chunk_tag_in_heap(block)) corruption("double free or invalid pointer", block);
}

// The usable bytes of a live chunk of the heap; 0 for a pointer that is none (inside a chunk, or
// a freed one), whose words would otherwise be read as a size.
std::size_t live_chunk_usable(const void* block) noexcept {
  if (!chunk_tag_in_heap(block)) return 0;
  lock_heap();
  const std::size_t usable = malloc_heap.is_live_chunk(block) ? chunk::of(block)->usable() : 0;
  unlock_heap();
  return usable;
}

// A chunk of the heap.
void release_chunk(void* block) noexcept {
  check_chunk_tag(block);
  lock_heap();
  malloc_heap.free_locked(block);
  unlock_heap();
}

// A chunk of the heap or a large block, of the kind the page map gave.
void release_owned(void* block, block_kind kind) noexcept {
  if (kind == block_kind::large)
    large_release(block);
  else
    release_chunk(block);
}

// Resizes a block of the heap where it lies, with the heap's in-place commands: true when the
// block then holds `bytes`. A smaller size cuts the end of the block off (when a chunk can be made
// of it); a larger one grows the block into the free memory after it (a free chunk, the spare or
// the top). A large block that shrinks stays where it lies, its end pages given back, as glibc
// keeps a mapped block: a caller's other pointers into it stay good.
bool resize_in_place(void* block, std::size_t bytes, block_kind kind) noexcept {
  heap& h = malloc_heap;
  const chunk* c = chunk::of(block);
  const std::size_t usable = c->usable();
  if (kind == block_kind::large) {
    if (bytes > usable) return false;
    large_shrink(block, bytes);
    return true;
  }
  lock_heap();
  const bool done = bytes <= usable ? h.shrink_locked(block, bytes) : h.grow_locked(block, bytes);
  unlock_heap();
  return done;
}

}  // namespace

namespace {

// A block of span class k for the calling thread, which gets a cache first when it has none;
// null when it can have neither.
void* span_allocate(unsigned k) noexcept {
  thread_cache* c = current_cache;
  if (!c) c = cache_for_this_thread();
  if (!c) return nullptr;
  if (void* m = span_pop(c->spans, k)) return m;
  return span_refill(c->spans, c, k);
}

}  // namespace

void* allocate_uncached(std::size_t bytes) noexcept {
  const errno_kept kept;
  heap& h = malloc_heap;
  if (bytes <= largest_span_request) {
    if (void* m = span_allocate(span_class_of(bytes))) return m;
  } else if (bytes <= largest_shared_request) {
    thread_cache* c = current_cache;
    if (!c) c = cache_for_this_thread();
    if (void* m = shared_allocate(c, span_class_of(bytes))) return m;
  }
  if (is_large(bytes, 0)) {
    bool zeroed;
    return large_allocate(bytes, 0, zeroed);
  }
  h.ensure_initialized();
  release_stale_mappings();
  lock_heap();
  void* m = h.allocate_locked(bytes);
  unlock_heap();
  return m;
}

void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment <= container::detail::chunk_alignment) return allocate(bytes);
  const errno_kept kept;
  if (alignment <= largest_span_request && bytes <= largest_span_request) {
    // The blocks of a class whose size is a power of two are aligned to that size.
    const std::size_t size =
        bytes <= alignment ? alignment
                           : std::size_t{1} << (64 - compiler::count_leading_zeros(bytes - 1));
    if (size <= largest_span_request) {
      if (void* m = span_allocate(span_class_of(size))) return m;
    }
  }
  if (is_large(bytes, alignment)) {
    bool zeroed;
    return large_allocate(bytes, alignment, zeroed);
  }
  return malloc_heap.memalign(bytes, alignment);
}

void* allocate_zeroed(std::size_t count, std::size_t size) noexcept {
  std::size_t bytes;
  if (compiler::multiply_overflows(count, size, &bytes)) return nullptr;
  const errno_kept kept;
  bool zeroed = false;
  void* m = is_large(bytes, 0) ? large_allocate(bytes, 0, zeroed) : allocate(bytes);
  // A fresh mapping is zero; a kept one and every block of the heap are cleared.
  if (m && !zeroed) std::memset(m, 0, bytes);
  return m;
}

void* reallocate(void* block, std::size_t bytes) noexcept {
  const errno_kept kept;
  const block_kind kind = kind_of(block);
  if (kind == block_kind::large && !is_live_large_block(block))
    corruption("realloc of an invalid pointer (large block)", block);
  if (kind == block_kind::chunk) check_chunk_tag(block);
  if (kind == block_kind::span_block) {
    // Checked as a free checks it: the block may stay where it lies, and nothing else would look.
    const span* s = span_of(block);
    if (span_block_problem(s, block))
      corruption("realloc of an invalid pointer (small block)", block);
    // A block of a span keeps its place for a size that still uses about half of it.
    const std::size_t old = s->block_size;
    if (span_block_is_free(s, block)) corruption("realloc of a freed block (small block)", block);
    if (bytes <= old && 2 * bytes + 32 >= old) return block;
    if (bytes >= container::detail::request_limit) return nullptr;
    void* fresh = allocate(bytes);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, old < bytes ? old : bytes);
    deallocate(block);
    return fresh;
  }
  if (kind == block_kind::foreign) {
    void* fresh = allocate(bytes);
    if (!fresh) return nullptr;
    const std::size_t old = foreign_usable_size(block);
    std::memcpy(fresh, block, old < bytes ? old : bytes);
    foreign_free(block);
    return fresh;
  }
  if (bytes >= container::detail::request_limit) return nullptr;
  if (resize_in_place(block, bytes, kind)) return block;
  const chunk* c = chunk::of(block);
  const std::size_t old = c->usable();
  if (bytes > old && kind == block_kind::large) {
    if (void* moved = large_grow(block, bytes)) return moved;
  }
  // A block that keeps growing and gets a mapping of its own is given half as much again: the
  // room costs address space only (untouched pages of a mapping take no memory) and lets the next
  // growths stay where the block lies.
  void* fresh = nullptr;
  if (bytes > old && is_large(bytes, 0) && bytes < container::detail::request_limit / 2)
    fresh = allocate(bytes + bytes / 2);
  if (!fresh) fresh = allocate(bytes);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old < bytes ? old : bytes);
  release_owned(block, kind);
  return fresh;
}

void release_uncached(void* block) noexcept {
  if (!block) return;
  switch (kind_of(block)) {
    case block_kind::span_block:
      deallocate(block);
      break;
    case block_kind::chunk:
      release_chunk(block);
      break;
    case block_kind::large:
      large_release(block);
      break;
    case block_kind::foreign:
      foreign_free(block);
      break;
  }
}

std::size_t usable_size(const void* block) noexcept {
  if (!block) return 0;
  switch (kind_of(block)) {
    case block_kind::span_block: {
      // A pointer that starts no live block has no size: 0, as glibc answers for a free one.
      const span* s = span_of(block);
      if (span_block_problem(s, block) || span_block_is_free(s, block)) return 0;
      return s->block_size;
    }
    case block_kind::chunk:
      return live_chunk_usable(block);
    case block_kind::large:
      // A pointer inside a large block reads the caller's bytes as a tag: no size to trust.
      return is_live_large_block(block) ? chunk::of(block)->usable() : 0;
    case block_kind::foreign:
      break;
  }
  return foreign_usable_size(block);
}

bool trim(std::size_t pad) noexcept {
  const bool spans = drain_this_thread();
  const bool unmapped = release_kept_mappings();
  const bool trimmed = malloc_heap.trim(pad) != 0;
  return trimmed || unmapped || spans;
}

std::size_t page_size() noexcept {
  malloc_heap.ensure_initialized();
  return malloc_heap.page_size();
}

}  // namespace kelto::malloc_impl

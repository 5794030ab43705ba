// Spans of small blocks: requests of up to 4096 bytes are served from 64 KiB spans that hold
// blocks of one size class each, without a header per block, owned by one thread. A span is 64 KiB
// of memory mapped for spans, aligned to 64 KiB, so that a block finds its span by masking its
// address; the page map marks its granule, so that free() tells a span's block from a heap chunk.
// Empty spans are kept for reuse, up to kept_empty_spans in the process: the one kept longest is
// unmapped to make room for another, and malloc_trim unmaps them all.
//
// The owner pops and pushes a span's free list with plain loads and stores. Another thread that
// frees a block pushes it onto the span's remote list with a compare-exchange; the owner takes
// that list over whole when its own runs dry. A span whose blocks all came back is kept empty for
// the next span any thread needs, unless it is the one its class allocates from.
//
// When a thread ends, its spans that still have blocks out are abandoned: they wait, with their
// remote lists, on a list of their class until a thread that needs a span of that class adopts
// them (or malloc_trim finds them empty and unmaps them). Every span is on one list of all spans,
// changed under the spans lock, which fork() holds: the child abandons the spans of the threads
// that did not come along.
//
//   allocate(n <= 4096) -> the class's current span: pop its free list
//     span_refill          current span: take the remote list, carve untouched blocks
//                          other spans of the class that have free blocks
//                          a few full ones: their remote lists
//                          an abandoned span of the class (adopted)
//                          a kept empty span, or a new mapping
//   deallocate(span block)
//     owner's:             push on the free list; a span that was full goes back among those
//                          that have free blocks; an empty one (not current) is kept, and
//                          the span kept longest unmapped when the kept set is full
//     another thread's:    push on the remote list
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/compiler.hpp"

namespace kelto::malloc_impl {

struct thread_cache;

inline constexpr std::size_t span_bytes = 65536;
// Spans are mapped this many at a time; empty ones (up to kept_empty_spans) are kept for the next
// span any thread needs, and the others unmapped one by one.
inline constexpr unsigned spans_per_mapping = 16;
inline constexpr unsigned kept_empty_spans = 128;
// Classes owned by one thread each: requests of up to 4096 bytes.
inline constexpr std::size_t largest_span_request = 4096;
// 16 ... 128 by 16, then four classes per doubling up to 4096.
inline constexpr unsigned span_classes = 28;
// Classes whose spans no thread owns (shared_spans.hpp): requests above 4096 and up to 8192, by
// 512 bytes (a request wastes an eighth at most: blocks this large are few, and a page cache's
// pages of a little over 4 KiB are common).
inline constexpr std::size_t largest_shared_request = 8192;
inline constexpr unsigned shared_span_classes = 8;
inline constexpr unsigned all_span_classes = span_classes + shared_span_classes;
inline constexpr std::size_t span_header = 128;

struct span_class_table {
  std::uint8_t of_units[largest_shared_request / 16 + 1];  // by (n + 15) / 16
  std::uint16_t size[all_span_classes];
  // Where a span's first block lies: the blocks of a power of two are aligned to their size (a
  // block of 4 KiB is a page), which aligned requests rely on; the others follow the header.
  std::uint16_t first[all_span_classes];
  constexpr span_class_table() noexcept : of_units{}, size{}, first{} {
    unsigned k = 0;
    std::size_t s = 16;
    for (; k < 8; ++k, s += 16) size[k] = static_cast<std::uint16_t>(s);
    for (std::size_t step = 32; k < span_classes; step *= 2) {
      for (int i = 0; i < 4; ++i, ++k) {
        s = size[k - 1] + step;
        size[k] = static_cast<std::uint16_t>(s);
      }
    }
    for (; k < all_span_classes; ++k) size[k] = static_cast<std::uint16_t>(size[k - 1] + 512);
    for (k = 0; k < all_span_classes; ++k) {
      const bool aligned = size[k] > span_header && (size[k] & (size[k] - 1)) == 0;
      first[k] = static_cast<std::uint16_t>(aligned ? size[k] : span_header);
    }
    unsigned c = 0;
    for (std::size_t u = 0; u <= largest_shared_request / 16; ++u) {
      while (size[c] < (u == 0 ? 1 : u * 16)) ++c;
      of_units[u] = static_cast<std::uint8_t>(c);
    }
  }
};
inline constexpr span_class_table span_class_info{};
static_assert(span_header % 128 == 0,
              "classes of 16 ... 128 bytes: their blocks aligned to their size");
static_assert(span_class_info.size[span_classes - 1] == largest_span_request);
static_assert(span_class_info.size[all_span_classes - 1] == largest_shared_request);

constexpr unsigned span_class_of(std::size_t bytes) noexcept {
  return span_class_info.of_units[(bytes + 15) >> 4];
}
constexpr std::size_t span_block_size(unsigned k) noexcept { return span_class_info.size[k]; }
constexpr std::size_t span_first_block(unsigned k) noexcept { return span_class_info.first[k]; }

struct span {
  // The owner's (one cache line).
  void* free;          // blocks ready to hand out, linked through their first word
  std::uint32_t used;  // blocks out, remote frees not yet taken over counted as out
  std::uint32_t block_size;
  char* untouched;  // blocks from here on were never handed out
  char* end;        // no block ends beyond this
  span* next;       // the owner's list of its class, or the abandoned list
  span* prev;
  // Read by every thread that frees a block of the span; changed by its owner, by the thread
  // that adopts it and in the child of fork().
  // Null for a span that was never used and `kept_owner` for an empty one kept for reuse: no
  // block of such a span is live, so a free of one is a double free or a stray pointer.
  thread_cache* owner;
  std::uint8_t cls;
  bool full;                 // on the owner's list of full spans
  std::uint16_t first;       // where the first block lies
  std::uint32_t reciprocal;  // 2^32 / block_size rounded up: divides offsets exactly
  // Pushed by other threads, taken over whole by the owner: a line of its own.
  alignas(64) void* remote;
  // Under the spans lock.
  span* all_next;
  span* all_prev;
};
static_assert(sizeof(span) <= span_header);
static_assert(offsetof(span, remote) == 64, "the owner's fields share one cache line");

// The owner of an empty span kept for reuse.
extern thread_cache* const kept_owner;
// The owner of a span of a shared class: every thread allocates from it and frees to it.
extern thread_cache* const shared_owner;

// Whether `block` is the start of a block of s that was handed out at least once (lies below
// `untouched`): an interior pointer, one into the header or into the never-used end fails. Offsets
// in a span are below 2^16, where the reciprocal divides exactly.
inline bool holds_block(const span* s, const void* block, const char* untouched) noexcept {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(s) + s->first;
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) - start;
  return offset < reinterpret_cast<std::uintptr_t>(untouched) - start &&
         ((offset * s->reciprocal) >> 32) * s->block_size == offset;
}

// What is wrong with `block` as a live block of s, seen from any thread (null when nothing): the
// span is empty or was never used, or the pointer starts no block its span carved. The owner only
// ever moves the untouched mark forwards, and a block reached another thread after it was handed
// out, so every thread sees the mark past it.
inline const char* span_block_problem(const span* s, const void* block) noexcept {
  const thread_cache* owner = compiler::atomic_load(&s->owner, std::memory_order_acquire);
  if (owner == nullptr || owner == kept_owner)
    return "double free or invalid pointer (small block of an empty span)";
  if (!holds_block(s, block, compiler::atomic_load(&s->untouched, std::memory_order_relaxed)))
    return "free of a pointer that is no block (small block)";
  return nullptr;
}

// A class's spans in the calling thread's cache.
struct span_list {
  span* head;
  span* tail;
};

// A span list's links are the spans' own next and prev.
inline void push_front(span_list& l, span* s) noexcept {
  s->prev = nullptr;
  s->next = l.head;
  if (l.head)
    l.head->prev = s;
  else
    l.tail = s;
  l.head = s;
}

inline void push_back(span_list& l, span* s) noexcept {
  s->next = nullptr;
  s->prev = l.tail;
  if (l.tail)
    l.tail->next = s;
  else
    l.head = s;
  l.tail = s;
}

inline void unlink(span_list& l, span* s) noexcept {
  if (s->prev)
    s->prev->next = s->next;
  else
    l.head = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    l.tail = s->prev;
}

struct thread_spans {
  span* current[span_classes];        // never null: the empty span when the class has none
  span_list available[span_classes];  // spans that may have free blocks; current first
  span_list full[span_classes];
  std::uint32_t trims_seen;  // the last malloc_trim request this thread's spans were swept for
};

// A free block carries its span's mark in its second word: the span's address mixed with a key
// drawn once per process (odd, so that no pointer and no null reads as a mark). Data of the
// caller's that matches it by chance, which makes a free look at the lists, is then as good as
// impossible. Set before the first span is made; never changed after.
[[gnu::visibility("hidden")]] extern std::uintptr_t span_mark_key;
inline void* free_mark(const span* s) noexcept {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(s) ^ span_mark_key);
}
// Whether `block`, a block of s that carries the mark, lies on its span's free list or remote
// list, as far as any thread can see: a true answer is certain, a false one may miss a block
// that the owner handles meanwhile.
bool span_block_seen_free(const span* s, const void* block) noexcept;
// Whether `block` of s is free as far as the calling thread can tell: it carries the mark and
// lies on a list. Off the fast paths (a remote free, realloc, malloc_usable_size).
// A block of a shared span is free somewhere no list of the span shows (a thread's cache of
// blocks): there the mark decides alone. It is cleared whenever a block is handed out, so a live
// block shows it only when the caller's data matches a key it cannot know.
inline bool span_block_is_free(const span* s, const void* block) noexcept {
  return static_cast<void* const*>(block)[1] == free_mark(s) &&
         (compiler::atomic_load(&s->owner, std::memory_order_relaxed) == shared_owner ||
          span_block_seen_free(s, block));
}

// Free list and remote list empty, no room: every pop from it fails.
extern span empty_span;

inline span* span_of(const void* block) noexcept {
  return reinterpret_cast<span*>(reinterpret_cast<std::uintptr_t>(block) & ~(span_bytes - 1));
}

// ---- slow paths (small_spans.cpp)

// A block of class k for the thread whose spans these are; null when the heap has no span.
void* span_refill(thread_spans& t, thread_cache* c, unsigned k) noexcept;
// The owner's free that needs more than a push: a possible double free, a full span.
void span_free_slow(thread_spans& t, span* s, void* block) noexcept;
// The owner's span that its last free emptied, not the current one of its class: kept for reuse.
void span_emptied(thread_spans& t, span* s) noexcept;
// Another thread's free (or a free after the owner ended), or any free of a shared span's block.
void span_free_remote(span* s, void* block) noexcept;
// A span of class k owned by `owner` (a thread's cache, or shared_owner), its blocks untouched;
// null when the system has no memory for one.
span* make_span(thread_cache* owner, unsigned k) noexcept;
// A span that no list holds any more, with no block out: kept for reuse (the span kept longest
// may be unmapped for it).
void give_back(span* s) noexcept;
// Blocks never handed out onto s's free list, up to the end of a page: true when there was room.
bool carve(span* s) noexcept;
// At a thread's end: empty spans kept for reuse, the others abandoned.
void abandon_spans(thread_spans& t) noexcept;
// Empty spans of the calling thread (current ones too), abandoned ones and kept ones back to the
// system: true when a span was unmapped. Every other thread sweeps its own spans at its next
// refill.
bool release_empty_spans(thread_spans* t) noexcept;
// The spans lock, held over fork(); in the child, with it held: every span not owned by the
// calling thread's cache `keep` is abandoned.
void spans_lock() noexcept;
void spans_unlock() noexcept;
void abandon_orphan_spans_locked(const thread_cache* keep) noexcept;
// What is wrong with span s owned by `owner` (its class, bounds, free list and count), and
// where; null when sound. Its lists must hold still meanwhile.
const char* check_span(const span* s, const thread_cache* owner, const void** where) noexcept;
// Walks the abandoned spans and those of `c` (the calling thread's cache, or null): null when
// sound, else what is wrong, and where.
const char* check_spans(const thread_cache* c, const void** where) noexcept;

// ---- fast paths

inline void* span_pop(thread_spans& t, unsigned k) noexcept {
  span* s = t.current[k];
  void** b = static_cast<void**>(s->free);
  if (KELTO_UNLIKELY(b == nullptr)) return nullptr;
  s->free = b[0];
  b[1] = nullptr;  // the mark of a free block
  ++s->used;
  return b;
}

// A freed block carries its span's mark in its second word: a block that shows it again may be a
// double free, which the slow path looks for, as it looks at a pointer that is no block.
inline void span_free(thread_spans& t, span* s, void* block) noexcept {
  void** b = static_cast<void**>(block);
  void* const mark = free_mark(s);
  if (KELTO_UNLIKELY(b[1] == mark || s->full || !holds_block(s, block, s->untouched))) {
    span_free_slow(t, s, block);
    return;
  }
  // Counted out first: a fork() between the two steps leaves the count low and the block off
  // the list, which no thread of the child can notice.
  --s->used;
  b[0] = s->free;
  b[1] = mark;
  s->free = block;
  if (KELTO_UNLIKELY(s->used == 0) && s != t.current[s->cls]) span_emptied(t, s);
}

}  // namespace kelto::malloc_impl

// Blocks too large for the heap's segments: each gets a mapping of its own, laid out as the heap
// lays out a directly mapped chunk (chunk::is_direct, chunk::usable), made and given back outside
// the heap lock. Freed mappings are kept for reuse as ranges that later requests are cut from
// (large_blocks.cpp), returned to the system when they have not been wanted for a second, when
// their bound needs room, or on malloc_trim. A growing block is moved with mremap
// (the pages move, nothing is copied) into a mapping half as large again as asked for; a
// shrinking one stays where it lies and gives its end pages back.
#pragma once

#include <cstddef>

namespace kelto::malloc_impl {

// Requests from this size on (counting the alignment) get a mapping; the heap serves all others,
// so that it never maps a block directly itself.
inline constexpr std::size_t large_threshold = 256 * 1024;

inline bool is_large(std::size_t bytes, std::size_t alignment) noexcept {
  return bytes >= large_threshold - 64 || alignment >= large_threshold - 64 - bytes;
}

// A block of `bytes` aligned to `alignment` (a power of two, 16 or more); null on failure.
// `zeroed` tells whether its memory is fresh from the system (all zero).
void* large_allocate(std::size_t bytes, std::size_t alignment, bool& zeroed) noexcept;
// Whether `block` is a live block of large_allocate, told from the page map and the mapping's
// first word, never from the caller's bytes alone (an interior pointer or a block freed before
// fails); reads no memory outside the allocator's mappings.
bool is_live_large_block(const void* block) noexcept;
// Releases a block of large_allocate (a directly mapped chunk); anything else ends the process.
void large_release(void* block) noexcept;
// The block holding at least `bytes` (more than it holds now): where it lies when the mapping
// can grow there, else moved with its pages; null when the system has no room (block untouched).
void* large_grow(void* block, std::size_t bytes) noexcept;
// The block cut down where it lies to hold `bytes` (no more than it holds now): the whole pages
// past its new end leave it, kept for reuse or given back as a freed block's are.
void large_shrink(void* block, std::size_t bytes) noexcept;
// Gives every kept mapping back; true when there was one.
bool release_kept_mappings() noexcept;
// Gives back the kept mappings that have waited too long; cheap when there is none.
void release_stale_mappings() noexcept;
// The kept set's lock, held over fork() so that the child finds the set whole.
void kept_mappings_lock() noexcept;
void kept_mappings_unlock() noexcept;

}  // namespace kelto::malloc_impl

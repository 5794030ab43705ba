// The process allocator over the heap: the operations the C and C++ allocation functions are made
// of. None of them sets errno or throws; failures return null.
#pragma once

#include <cstddef>

namespace kelto::malloc_impl {

// A block of at least `bytes` usable bytes aligned to 16, or null.
void* allocate(std::size_t bytes) noexcept;
// A block of at least `bytes` bytes aligned to `alignment` (a power of two), or null.
void* allocate_aligned(std::size_t alignment, std::size_t bytes) noexcept;
// count * size zero bytes; null when the product overflows or no block can be had.
void* allocate_zeroed(std::size_t count, std::size_t size) noexcept;
// `block` (not null) resized to `bytes` (not 0): the same block when it could be resized where it
// lies, else a new block holding the old contents, the old block released. Null on failure, the
// block then untouched.
void* reallocate(void* block, std::size_t bytes) noexcept;
// Releases a block of the heap, or hands a block of the allocator that came before this one back
// to it. Null does nothing.
void deallocate(void* block) noexcept;
// Usable bytes of a live block; 0 for null.
std::size_t usable_size(const void* block) noexcept;
// Gives the memory the allocator can spare back to the system, keeping `pad` bytes at the heap's
// top; true when something was given back.
bool trim(std::size_t pad) noexcept;
// The system's page size.
std::size_t page_size() noexcept;

}  // namespace kelto::malloc_impl

// The C library's allocation functions, with the contracts of the C standard, POSIX and the GNU C
// library: errno ENOMEM on exhaustion, EINVAL for an alignment that is not acceptable,
// realloc(p, 0) frees p and returns null, realloc(null, n) allocates. c_api.cpp exports them under
// their C names; the contract fuzzer calls them here, beside a sanitizer that owns those names.
#pragma once

#include <errno.h>

#include <cstddef>
#include <cstdint>

#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "malloc/allocator.hpp"

namespace kelto::malloc_impl {

inline void* out_of_memory() noexcept {
  errno = ENOMEM;
  return nullptr;
}

inline void* checked(void* m) noexcept { return m ? m : out_of_memory(); }

// memalign's alignment: anything up to 16 is the heap's own; any other value is taken up to the
// next power of two; there is none above the largest power of two of size_t.
inline void* c_memalign(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment > (SIZE_MAX >> 1) + 1) {
    errno = EINVAL;
    return nullptr;
  }
  if (!is_power_of_two(alignment) && alignment > 1)
    alignment = std::size_t{1} << (64 - compiler::count_leading_zeros(alignment));
  return checked(allocate_aligned(alignment, bytes));
}

inline void* c_malloc(std::size_t bytes) noexcept { return checked(allocate(bytes)); }

inline void c_free(void* block) noexcept { deallocate(block); }

inline void* c_calloc(std::size_t count, std::size_t size) noexcept {
  return checked(allocate_zeroed(count, size));
}

inline void* c_realloc(void* block, std::size_t bytes) noexcept {
  if (!block) return checked(allocate(bytes));
  if (bytes == 0) {
    deallocate(block);
    return nullptr;
  }
  return checked(reallocate(block, bytes));
}

inline void* c_reallocarray(void* block, std::size_t count, std::size_t size) noexcept {
  std::size_t bytes;
  if (compiler::multiply_overflows(count, size, &bytes)) return out_of_memory();
  return c_realloc(block, bytes);
}

inline int c_posix_memalign(void** result, std::size_t alignment, std::size_t bytes) noexcept {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* m = allocate_aligned(alignment, bytes);
  if (!m) return ENOMEM;
  *result = m;
  return 0;
}

inline void* c_aligned_alloc(std::size_t alignment, std::size_t bytes) noexcept {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return checked(allocate_aligned(alignment, bytes));
}

inline void* c_valloc(std::size_t bytes) noexcept { return c_memalign(page_size(), bytes); }

inline void* c_pvalloc(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  if (bytes > SIZE_MAX - (page - 1)) return out_of_memory();
  return c_memalign(page, (bytes + page - 1) & ~(page - 1));
}

inline std::size_t c_malloc_usable_size(void* block) noexcept { return usable_size(block); }

inline int c_malloc_trim(std::size_t pad) noexcept { return trim(pad) ? 1 : 0; }

}  // namespace kelto::malloc_impl

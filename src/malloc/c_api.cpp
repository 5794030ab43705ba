// The C library's allocation functions, with the contracts of the C standard, POSIX and the GNU C
// library: errno ENOMEM on exhaustion, EINVAL for an alignment that is not acceptable,
// realloc(p, 0) frees p and returns null, realloc(null, n) allocates.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstdint>

#include "common/bits.hpp"
#include "malloc/allocator.hpp"

namespace mi = kelto::malloc_impl;
using kelto::is_power_of_two;

namespace {

inline void* out_of_memory() noexcept {
  errno = ENOMEM;
  return nullptr;
}

inline void* checked(void* m) noexcept { return m ? m : out_of_memory(); }

// memalign's alignment: anything up to 16 is the heap's own; any other value is taken up to the
// next power of two; there is none above the largest power of two of size_t.
inline void* memalign_impl(std::size_t alignment, std::size_t bytes) noexcept {
  if (alignment > (SIZE_MAX >> 1) + 1) {
    errno = EINVAL;
    return nullptr;
  }
  if (!is_power_of_two(alignment) && alignment > 1)
    alignment = std::size_t{1} << (64 - __builtin_clzll(alignment));
  return checked(mi::allocate_aligned(alignment, bytes));
}

}  // namespace

extern "C" {

void* malloc(size_t bytes) noexcept { return checked(mi::allocate(bytes)); }

void free(void* block) noexcept { mi::deallocate(block); }

void* calloc(size_t count, size_t size) noexcept {
  return checked(mi::allocate_zeroed(count, size));
}

void* realloc(void* block, size_t bytes) noexcept {
  if (!block) return checked(mi::allocate(bytes));
  if (bytes == 0) {
    mi::deallocate(block);
    return nullptr;
  }
  return checked(mi::reallocate(block, bytes));
}

void* reallocarray(void* block, size_t count, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return out_of_memory();
  return realloc(block, bytes);
}

void* memalign(size_t alignment, size_t bytes) noexcept { return memalign_impl(alignment, bytes); }

int posix_memalign(void** result, size_t alignment, size_t bytes) noexcept {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* m = mi::allocate_aligned(alignment, bytes);
  if (!m) return ENOMEM;
  *result = m;
  return 0;
}

void* aligned_alloc(size_t alignment, size_t bytes) noexcept {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return checked(mi::allocate_aligned(alignment, bytes));
}

void* valloc(size_t bytes) noexcept { return memalign_impl(mi::page_size(), bytes); }

void* pvalloc(size_t bytes) noexcept {
  const size_t page = mi::page_size();
  if (bytes > SIZE_MAX - (page - 1)) return out_of_memory();
  return memalign_impl(page, (bytes + page - 1) & ~(page - 1));
}

size_t malloc_usable_size(void* block) noexcept { return mi::usable_size(block); }

int malloc_trim(size_t pad) noexcept { return mi::trim(pad) ? 1 : 0; }

}  // extern "C"

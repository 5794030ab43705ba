// The C library's allocation functions under their own names; their contracts are in c_api.hpp.
#include "malloc/c_api.hpp"

#include <malloc.h>
#include <stdlib.h>

namespace mi = kelto::malloc_impl;

extern "C" {

void* malloc(size_t bytes) noexcept { return mi::c_malloc(bytes); }

void free(void* block) noexcept { mi::c_free(block); }

void* calloc(size_t count, size_t size) noexcept { return mi::c_calloc(count, size); }

void* realloc(void* block, size_t bytes) noexcept { return mi::c_realloc(block, bytes); }

// An overflowing product fails with ENOMEM before the block is touched, so the caller still owns
// it; a zero product frees a non-null block.
void* reallocarray(void* block, size_t count, size_t size) noexcept {
  return mi::c_reallocarray(block, count, size);
}

// An alignment of 24 has 59 leading zero bits, so it becomes 1 << 5 = 32.
void* memalign(size_t alignment, size_t bytes) noexcept { return mi::c_memalign(alignment, bytes); }

// Errors come back as the return value, and *result is written only on success.
int posix_memalign(void** result, size_t alignment, size_t bytes) noexcept {
  return mi::c_posix_memalign(result, alignment, bytes);
}

void* aligned_alloc(size_t alignment, size_t bytes) noexcept {
  return mi::c_aligned_alloc(alignment, bytes);
}

void* valloc(size_t bytes) noexcept { return mi::c_valloc(bytes); }

// With 4096-byte pages, 5000 bytes are rounded up to 8192, while 0 stays 0.
void* pvalloc(size_t bytes) noexcept { return mi::c_pvalloc(bytes); }

size_t malloc_usable_size(void* block) noexcept { return mi::c_malloc_usable_size(block); }

int malloc_trim(size_t pad) noexcept { return mi::c_malloc_trim(pad); }

}  // extern "C"

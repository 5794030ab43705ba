// Linux's memory calls, inline for kelto_malloc's paths that map memory (large blocks, spans, the
// page map, thread caches) and for the memory services of platform/memory.hpp
// (memory.cpp). Linux releases any page range of a mapping on its own and can grow a mapping
// where it lies or move its pages elsewhere without copying them: the functions below are those
// capabilities, with no record kept of what was mapped. A failed call leaves errno as the kernel
// set it (ENOMEM when memory runs out), which kelto_malloc reports as its own.
#pragma once

#include <errno.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#if !defined(__linux__)
#error "platform/linux/memory.hpp: Linux calls (mremap, mincore)"
#endif

namespace kelto::platform::linux_memory {

// Fresh zeroed read-write pages; null on failure.
inline void* map_pages(std::size_t size) noexcept {
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return m == MAP_FAILED ? nullptr : m;
}

inline bool unmap_pages(void* base, std::size_t size) noexcept { return munmap(base, size) == 0; }

// `size` bytes (a whole number of pages) starting on a multiple of `alignment` (a power of two,
// a whole number of pages): the kernel aligns to pages only, so a mapping larger by the alignment
// is cut down to the aligned part.
inline void* map_aligned_pages(std::size_t size, std::size_t alignment, std::size_t page) noexcept {
  const std::size_t span = size + alignment - page;
  if (span < size) return nullptr;
  void* raw = map_pages(span);
  if (!raw) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t base = (start + alignment - 1) & ~(alignment - 1);
  if (base > start) unmap_pages(raw, base - start);
  if (start + span > base + size)
    unmap_pages(reinterpret_cast<void*>(base + size), start + span - (base + size));
  return reinterpret_cast<void*>(base);
}

// The mapping at base grown or shrunk to `new_size` bytes where it lies; false (nothing changed)
// when the address space after it is taken. A shrink cannot fail.
inline bool resize_pages(void* base, std::size_t old_size, std::size_t new_size) noexcept {
  return mremap(base, old_size, new_size, 0) != MAP_FAILED;
}

// The pages of [from, from + old_size) moved to `to`, replacing the mapping of new_size bytes
// there, without copying; false (nothing changed) on failure.
inline bool move_pages(void* from, std::size_t old_size, std::size_t new_size, void* to) noexcept {
  return mremap(from, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
}

// Whether the page at `page` (page-aligned) is mapped at all; errno is kept.
inline bool page_is_mapped(const void* page) noexcept {
  unsigned char resident;
  const int saved = errno;
  const bool unmapped = mincore(const_cast<void*>(page), 1, &resident) != 0 && errno == ENOMEM;
  errno = saved;
  return !unmapped;
}

}  // namespace kelto::platform::linux_memory

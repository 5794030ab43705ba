// Requests for alignments above the 8 bytes the resources promise, up to the strictest
// fundamental alignment (alignof(std::max_align_t), 16), as the standard containers and
// polymorphic_allocator of 16-aligned types make them. They are served by the resource's
// ordinary 8-aligned path (its pools or its arena) with 16 bytes more; the block handed out
// starts inside at the next 16-byte boundary, and the byte just below it records the shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "kelto/container/pmr/memory_resource.hpp"

namespace kelto::container::pmr::detail {

inline constexpr std::size_t fundamental_alignment = alignof(std::max_align_t);
static_assert(fundamental_alignment <= 16, "one 8-byte step realigns any fundamental alignment");

// True for the alignments served this way.
constexpr bool is_widened_alignment(std::size_t alignment) noexcept {
  return alignment > memory_resource::default_alignment && alignment <= fundamental_alignment;
}

inline void* allocate_widened(memory_resource& r, std::size_t bytes) {
  constexpr std::size_t padding = fundamental_alignment;
  if (bytes > SIZE_MAX - padding) throw std::bad_alloc();
  // The 8-aligned block starts 8 or 16 bytes below the next 16-byte boundary past its first byte.
  char* block = static_cast<char*>(r.allocate(bytes + padding, memory_resource::default_alignment));
  const std::size_t offset =
      padding - (reinterpret_cast<std::uintptr_t>(block) & (fundamental_alignment - 1));
  block[offset - 1] = static_cast<char>(offset);
  return block + offset;
}

inline void deallocate_widened(memory_resource& r, void* p, std::size_t bytes) {
  char* user = static_cast<char*>(p);
  const auto offset = static_cast<std::size_t>(static_cast<unsigned char>(user[-1]));
  r.deallocate(user - offset, bytes + fundamental_alignment, memory_resource::default_alignment);
}

}  // namespace kelto::container::pmr::detail

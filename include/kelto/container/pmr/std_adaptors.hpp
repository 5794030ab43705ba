// Bridges between the library's memory_resource and the standard library's
// std::pmr::memory_resource (where the standard library has <memory_resource>):
//
//   to_std_resource_adaptor    is a std::pmr::memory_resource that draws from a kelto resource,
//                              so std::pmr containers can run on a kelto pool or arena;
//   from_std_resource_adaptor  is a kelto memory_resource that draws from a std::pmr resource,
//                              so a kelto arena or pool can take a std::pmr upstream.
//
// Both own nothing: the adapted resource must outlive the adaptor. from_std_resource_adaptor
// forwards bytes and alignment unchanged. to_std_resource_adaptor does too, except for the
// alignment the standard containers ask for by default (above 8, up to alignof(max_align_t)):
// the kelto resources promise 8, so such a request is served as an 8-aligned one 16 bytes
// larger, and the block handed out starts inside it at the next 16-byte boundary.
#pragma once

#if defined(__has_include)
#if __has_include(<memory_resource>)
#include <memory_resource>
#endif
#endif

#include <cstddef>
#include <cstdint>
#include <new>

#include "kelto/container/pmr/memory_resource.hpp"

#if defined(__cpp_lib_memory_resource)
#define KELTO_CONTAINER_HAS_STD_PMR 1

namespace kelto::container::pmr {

/// A std::pmr::memory_resource that draws from a kelto resource, so std::pmr containers run on a
/// kelto pool or arena.
///
/// Requests for any fundamental alignment are served by the kelto resource's ordinary 8-aligned
/// path (pools and arenas included); stricter alignments go to it unchanged.
class to_std_resource_adaptor final : public std::pmr::memory_resource {
 public:
  /// The strictest alignment served through the kelto resource's 8-aligned path.
  static constexpr std::size_t fundamental_alignment = alignof(std::max_align_t);
  /// Draws from `r`, which must not be null.
  explicit to_std_resource_adaptor(kelto::container::pmr::memory_resource* r) noexcept
      : resource_(r) {}

  /// The kelto resource drawn from.
  kelto::container::pmr::memory_resource* resource() const noexcept { return resource_; }

 protected:
  /// `bytes` from the kelto resource, aligned to `alignment`.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (!widened(alignment)) return resource_->allocate(bytes, alignment);
    if (bytes > SIZE_MAX - padding) throw std::bad_alloc();
    // The 8-aligned block starts 8 or 16 bytes below the next 16-byte boundary past its first
    // byte; the byte just below that boundary records which, for deallocate.
    char* block = static_cast<char*>(resource_->allocate(
        bytes + padding, kelto::container::pmr::memory_resource::default_alignment));
    const std::size_t offset =
        padding - (reinterpret_cast<std::uintptr_t>(block) & (fundamental_alignment - 1));
    block[offset - 1] = static_cast<char>(offset);
    return block + offset;
  }
  /// Gives back a block from do_allocate with the same bytes and alignment.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (!widened(alignment)) return resource_->deallocate(p, bytes, alignment);
    char* user = static_cast<char*>(p);
    const auto offset = static_cast<std::size_t>(static_cast<unsigned char>(user[-1]));
    resource_->deallocate(user - offset, bytes + padding,
                          kelto::container::pmr::memory_resource::default_alignment);
  }
  /// Equal to another adaptor whose kelto resource is equal to this one's.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    if (this == &other) return true;
    auto* o = dynamic_cast<const to_std_resource_adaptor*>(&other);
    return o != nullptr && *o->resource_ == *resource_;
  }

 private:
  // Room for the realignment: at most 16 bytes when the kelto block is 8-aligned.
  static constexpr std::size_t padding = fundamental_alignment;
  static_assert(fundamental_alignment <= 16, "one 8-byte step realigns any fundamental alignment");

  static bool widened(std::size_t alignment) noexcept {
    return alignment > kelto::container::pmr::memory_resource::default_alignment &&
           alignment <= fundamental_alignment;
  }

  kelto::container::pmr::memory_resource* resource_;
};

/// A kelto memory_resource that draws from a std::pmr resource, so a kelto arena or pool can take
/// a std::pmr upstream. Bytes and alignment are forwarded unchanged.
class from_std_resource_adaptor final : public kelto::container::pmr::memory_resource {
 public:
  /// Draws from `r`, which must not be null.
  explicit from_std_resource_adaptor(std::pmr::memory_resource* r) noexcept : resource_(r) {}

  /// The std::pmr resource drawn from.
  std::pmr::memory_resource* resource() const noexcept { return resource_; }

 protected:
  /// `bytes` at `alignment` from the std::pmr resource.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return resource_->allocate(bytes, alignment);
  }
  /// Gives the block back to the std::pmr resource.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    resource_->deallocate(p, bytes, alignment);
  }
  /// Equal to another adaptor whose std::pmr resource is equal to this one's.
  bool do_is_equal(const kelto::container::pmr::memory_resource& other) const noexcept override {
    if (this == &other) return true;
    auto* o = dynamic_cast<const from_std_resource_adaptor*>(&other);
    return o != nullptr && o->resource_->is_equal(*resource_);
  }

 private:
  std::pmr::memory_resource* resource_;
};

}  // namespace kelto::container::pmr

#endif

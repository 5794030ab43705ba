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
// alignment the standard containers ask for by default (above 8, up to alignof(max_align_t)),
// which the kelto resources serve from their 8-aligned paths (fundamental_alignment.hpp). A pool
// resource over the new/delete resource hands out pool blocks that are 16-aligned already (16-byte
// chunk headers, block sizes in multiples of 16, upstream blocks from operator new), so such
// requests up to its largest pool block go to the pool of their own size.
#pragma once

#if defined(__has_include)
#if __has_include(<memory_resource>)
#include <memory_resource>
#endif
#endif

#include <cstddef>
#include <cstdint>
#include <new>

#include "kelto/container/pmr/fundamental_alignment.hpp"
#include "kelto/container/pmr/memory_resource.hpp"
#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"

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
  static constexpr std::size_t fundamental_alignment = detail::fundamental_alignment;
  /// Draws from `r`, which must not be null.
  explicit to_std_resource_adaptor(kelto::container::pmr::memory_resource* r) noexcept
      : resource_(r), aligned_pool_limit_(aligned_pool_limit(r)) {}

  /// The kelto resource drawn from.
  kelto::container::pmr::memory_resource* resource() const noexcept { return resource_; }

 protected:
  /// `bytes` from the kelto resource, aligned to `alignment`.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (!detail::is_widened_alignment(alignment)) return resource_->allocate(bytes, alignment);
    // The pool's own 8-aligned path: its blocks are 16-aligned.
    if (bytes <= aligned_pool_limit_) return resource_->allocate(bytes, default_alignment);
    return detail::allocate_widened(*resource_, bytes);
  }
  /// Gives back a block from do_allocate with the same bytes and alignment.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (!detail::is_widened_alignment(alignment)) return resource_->deallocate(p, bytes, alignment);
    if (bytes <= aligned_pool_limit_) return resource_->deallocate(p, bytes, default_alignment);
    detail::deallocate_widened(*resource_, p, bytes);
  }
  /// Equal to another adaptor whose kelto resource is equal to this one's.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    if (this == &other) return true;
    auto* o = dynamic_cast<const to_std_resource_adaptor*>(&other);
    return o != nullptr && *o->resource_ == *resource_;
  }

 private:
  // The largest request `r` serves 16-aligned from a pool of its own size: its largest pool block
  // when it is a pool resource drawing from the new/delete resource; 0 otherwise.
  static constexpr std::size_t default_alignment =
      kelto::container::pmr::memory_resource::default_alignment;

  static std::size_t aligned_pool_limit(kelto::container::pmr::memory_resource* r) noexcept {
    if (auto* pool = dynamic_cast<unsynchronized_pool_resource*>(r)) return aligned_limit_of(*pool);
    if (auto* pool = dynamic_cast<synchronized_pool_resource*>(r)) return aligned_limit_of(*pool);
    return 0;
  }
  template <class Pool>
  static std::size_t aligned_limit_of(const Pool& pool) noexcept {
    return pool.upstream_resource() == new_delete_resource()
               ? pool.options().largest_required_pool_block
               : 0;
  }

  kelto::container::pmr::memory_resource* resource_;
  std::size_t aligned_pool_limit_;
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

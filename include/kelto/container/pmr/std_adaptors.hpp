// Bridges between the library's memory_resource and the standard library's
// std::pmr::memory_resource (where the standard library has <memory_resource>):
//
//   to_std_resource_adaptor    is a std::pmr::memory_resource that draws from a kelto resource,
//                              so std::pmr containers can run on a kelto pool or arena;
//   from_std_resource_adaptor  is a kelto memory_resource that draws from a std::pmr resource,
//                              so a kelto arena or pool can take a std::pmr upstream.
//
// Both forward bytes and alignment unchanged and own nothing: the adapted resource must outlive
// the adaptor.
#pragma once

#if defined(__has_include)
#if __has_include(<memory_resource>)
#include <memory_resource>
#endif
#endif

#include <cstddef>

#include "kelto/container/pmr/memory_resource.hpp"

#if defined(__cpp_lib_memory_resource)
#define KELTO_CONTAINER_HAS_STD_PMR 1

namespace kelto::container::pmr {

class to_std_resource_adaptor final : public std::pmr::memory_resource {
 public:
  // `r` must not be null.
  explicit to_std_resource_adaptor(kelto::container::pmr::memory_resource* r) noexcept
      : resource_(r) {}

  kelto::container::pmr::memory_resource* resource() const noexcept { return resource_; }

 protected:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return resource_->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    resource_->deallocate(p, bytes, alignment);
  }
  // Equal to another adaptor whose kelto resource is equal to this one's.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    if (this == &other) return true;
    auto* o = dynamic_cast<const to_std_resource_adaptor*>(&other);
    return o != nullptr && *o->resource_ == *resource_;
  }

 private:
  kelto::container::pmr::memory_resource* resource_;
};

class from_std_resource_adaptor final : public kelto::container::pmr::memory_resource {
 public:
  // `r` must not be null.
  explicit from_std_resource_adaptor(std::pmr::memory_resource* r) noexcept : resource_(r) {}

  std::pmr::memory_resource* resource() const noexcept { return resource_; }

 protected:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return resource_->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    resource_->deallocate(p, bytes, alignment);
  }
  // Equal to another adaptor whose std::pmr resource is equal to this one's.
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

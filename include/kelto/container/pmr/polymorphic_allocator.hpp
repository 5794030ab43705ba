// An allocator that draws from a memory_resource, so that standard containers run on any of the
// library's resources:
//
//   kelto::container::pmr::unsynchronized_pool_resource pool;
//   std::vector<int, kelto::container::pmr::polymorphic_allocator<int>> v(&pool);
//
// Elements that themselves use a polymorphic_allocator (strings, nested containers, pairs of
// them) are constructed with the same resource. Copying a container gives the copy the default
// resource; assigning or swapping containers never moves their resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelto/container/pmr/fundamental_alignment.hpp"
#include "kelto/container/pmr/memory_resource.hpp"

namespace kelto::container::pmr {

/// An allocator of T that draws from a memory_resource it does not own; copies share the resource.
template <class T>
class polymorphic_allocator {
 public:
  using value_type = T;  ///< Type of the objects allocated.

  /// Uses get_default_resource(), read here.
  polymorphic_allocator() noexcept : resource_(get_default_resource()) {}
  /// Draws from `r`, which must not be null and must outlive the allocator.
  polymorphic_allocator(memory_resource* r) noexcept : resource_(r) {}  // NOLINT: implicit
  /// Shares the resource of the other allocator.
  polymorphic_allocator(const polymorphic_allocator&) = default;
  /// Shares the resource of an allocator of another type.
  template <class U>
  polymorphic_allocator(const polymorphic_allocator<U>& other) noexcept  // NOLINT: implicit
      : resource_(other.resource()) {}
  polymorphic_allocator& operator=(const polymorphic_allocator&) = delete;

  /// Room for `n` objects of T (not constructed); throws std::bad_array_new_length when the size
  /// overflows, and what the resource throws (std::bad_alloc) when it cannot serve it.
  /// A T aligned above 8 bytes, up to alignof(std::max_align_t), is served from the resource's
  /// ordinary 8-aligned path (its pools or its arena).
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if constexpr (detail::is_widened_alignment(alignof(T)))
      return static_cast<T*>(detail::allocate_widened(*resource_, n * sizeof(T)));
    else
      return static_cast<T*>(resource_->allocate(n * sizeof(T), alignof(T)));
  }
  /// Gives back room for `n` objects obtained from allocate(n) on an equal allocator.
  void deallocate(T* p, std::size_t n) {
    if constexpr (detail::is_widened_alignment(alignof(T)))
      detail::deallocate_widened(*resource_, p, n * sizeof(T));
    else
      resource_->deallocate(p, n * sizeof(T), alignof(T));
  }

  /// Uses-allocator construction: a U that takes this allocator gets it; so do the two members
  /// of a pair, whichever way the pair is built.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (is_pair<std::remove_cv_t<U>>::value) {
      construct_pair(p, std::forward<Args>(args)...);
    } else if constexpr (!std::uses_allocator_v<std::remove_cv_t<U>, polymorphic_allocator>) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    } else {
      std::apply(
          [p](auto&&... a) { ::new (static_cast<void*>(p)) U(std::forward<decltype(a)>(a)...); },
          with_allocator<U>(std::forward_as_tuple(std::forward<Args>(args)...)));
    }
  }

  /// Calls the destructor of `*p`; frees nothing.
  template <class U>
  void destroy(U* p) {
    p->~U();
  }

  /// The allocator of a copied container: one on the default resource, not this one's.
  polymorphic_allocator select_on_container_copy_construction() const noexcept {
    return polymorphic_allocator();
  }

  /// The resource this allocator draws from.
  memory_resource* resource() const noexcept { return resource_; }

 private:
  template <class>
  struct is_pair : std::false_type {};
  template <class A, class B>
  struct is_pair<std::pair<A, B>> : std::true_type {};

  template <class T1, class T2, class... Args1, class... Args2>
  void construct_pair(std::pair<T1, T2>* p, std::piecewise_construct_t, std::tuple<Args1...> x,
                      std::tuple<Args2...> y) {
    ::new (static_cast<void*>(p))
        std::pair<T1, T2>(std::piecewise_construct, with_allocator<T1>(std::move(x)),
                          with_allocator<T2>(std::move(y)));
  }
  template <class T1, class T2>
  void construct_pair(std::pair<T1, T2>* p) {
    construct_pair(p, std::piecewise_construct, std::tuple<>(), std::tuple<>());
  }
  template <class T1, class T2, class X, class Y>
  void construct_pair(std::pair<T1, T2>* p, X&& x, Y&& y) {
    construct_pair(p, std::piecewise_construct, std::forward_as_tuple(std::forward<X>(x)),
                   std::forward_as_tuple(std::forward<Y>(y)));
  }
  // From another pair, copied or moved member by member.
  template <class T1, class T2, class P>
  void construct_pair(std::pair<T1, T2>* p, P&& other) {
    construct_pair(p, std::piecewise_construct,
                   std::forward_as_tuple(std::get<0>(std::forward<P>(other))),
                   std::forward_as_tuple(std::get<1>(std::forward<P>(other))));
  }

  // The constructor arguments `args` extended with this allocator the way U accepts it.
  template <class U, class... Args>
  auto with_allocator(std::tuple<Args...> args) const {
    if constexpr (!std::uses_allocator_v<std::remove_cv_t<U>, polymorphic_allocator>) {
      return args;
    } else if constexpr (std::is_constructible_v<U, std::allocator_arg_t,
                                                 const polymorphic_allocator&, Args...>) {
      return std::tuple_cat(
          std::tuple<std::allocator_arg_t, const polymorphic_allocator&>(std::allocator_arg, *this),
          std::move(args));
    } else {
      static_assert(std::is_constructible_v<U, Args..., const polymorphic_allocator&>,
                    "a type that uses this allocator must accept it in one of the two ways");
      return std::tuple_cat(std::move(args), std::tuple<const polymorphic_allocator&>(*this));
    }
  }

  memory_resource* resource_;
};

/// True when the two resources are equal, so either allocator may free the other's memory.
template <class T1, class T2>
bool operator==(const polymorphic_allocator<T1>& a, const polymorphic_allocator<T2>& b) noexcept {
  return *a.resource() == *b.resource();
}
/// The negation of ==.
template <class T1, class T2>
bool operator!=(const polymorphic_allocator<T1>& a, const polymorphic_allocator<T2>& b) noexcept {
  return !(a == b);
}

}  // namespace kelto::container::pmr

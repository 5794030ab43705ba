// The collection's fixed-size array: N elements stored inline. Element access asserts the index
// in debug builds (NDEBUG unset); at() always checks and throws std::out_of_range.
#pragma once

#include <cassert>
#include <cstddef>
#include <stdexcept>

namespace kelto {

/// N elements of type T stored inline; an aggregate, so it is initialised with braces.
template <class T, std::size_t N>
struct array {
  /// The elements; public so that the array stays an aggregate.
  T elems[N];

  using value_type = T;             ///< Element type.
  using size_type = std::size_t;    ///< Type of sizes and indexes.
  using iterator = T*;              ///< Iterator over the elements.
  using const_iterator = const T*;  ///< Iterator over the elements, read-only.

  /// Number of elements, N.
  static constexpr size_type size() noexcept { return N; }
  /// True when N is 0.
  static constexpr bool empty() noexcept { return N == 0; }

  /// Element `i`; an index out of range is asserted in debug builds, undefined otherwise.
  T& operator[](size_type i) noexcept {
    assert(i < N && "kelto::array index out of range");
    return elems[i];
  }
  /// Element `i`, read-only; an index out of range is asserted in debug builds.
  const T& operator[](size_type i) const noexcept {
    assert(i < N && "kelto::array index out of range");
    return elems[i];
  }
  /// Element `i`; throws std::out_of_range when `i` >= N.
  T& at(size_type i) {
    if (i >= N) throw std::out_of_range("kelto::array<>: index out of range");
    return elems[i];
  }
  /// Element `i`, read-only; throws std::out_of_range when `i` >= N.
  const T& at(size_type i) const {
    if (i >= N) throw std::out_of_range("kelto::array<>: index out of range");
    return elems[i];
  }

  /// Pointer to the first element.
  T* data() noexcept { return elems; }
  /// Pointer to the first element, read-only.
  const T* data() const noexcept { return elems; }
  /// Iterator to the first element.
  iterator begin() noexcept { return elems; }
  /// Iterator past the last element.
  iterator end() noexcept { return elems + N; }
  /// Read-only iterator to the first element.
  const_iterator begin() const noexcept { return elems; }
  /// Read-only iterator past the last element.
  const_iterator end() const noexcept { return elems + N; }
};

}  // namespace kelto

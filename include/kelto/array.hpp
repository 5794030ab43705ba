// The collection's fixed-size array: N elements stored inline. Element access asserts the index
// in debug builds (NDEBUG unset); at() always checks and throws std::out_of_range.
#pragma once

#include <cassert>
#include <cstddef>
#include <stdexcept>

namespace kelto {

template <class T, std::size_t N>
struct array {
  T elems[N];

  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  static constexpr size_type size() noexcept { return N; }
  static constexpr bool empty() noexcept { return N == 0; }

  T& operator[](size_type i) noexcept {
    assert(i < N && "kelto::array index out of range");
    return elems[i];
  }
  const T& operator[](size_type i) const noexcept {
    assert(i < N && "kelto::array index out of range");
    return elems[i];
  }
  T& at(size_type i) {
    if (i >= N) throw std::out_of_range("kelto::array<>: index out of range");
    return elems[i];
  }
  const T& at(size_type i) const {
    if (i >= N) throw std::out_of_range("kelto::array<>: index out of range");
    return elems[i];
  }

  T* data() noexcept { return elems; }
  const T* data() const noexcept { return elems; }
  iterator begin() noexcept { return elems; }
  iterator end() noexcept { return elems + N; }
  const_iterator begin() const noexcept { return elems; }
  const_iterator end() const noexcept { return elems + N; }
};

}  // namespace kelto

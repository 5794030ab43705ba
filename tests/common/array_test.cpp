/*
 * Checks that the array keeps its elements inside the object, with no extra bytes, and that at()
 * is bounds-checked.
 */
#include "kelto/array.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <type_traits>

namespace {

TEST(Array, StoresItsElementsInline) {
  using text = kelto::array<char, 40>;
  static_assert(sizeof(text) == 40);
  static_assert(std::is_trivially_copyable_v<text>);
  kelto::array<int, 4> a{{1, 2, 3, 4}};
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(std::accumulate(a.begin(), a.end(), 0), 10);
  EXPECT_EQ(a.data(), &a[0]);
  a[3] = 9;
  EXPECT_EQ(a.at(3), 9);
}

TEST(Array, AtRejectsAnIndexPastTheEnd) {
  kelto::array<int, 4> a{};
  // Valid indices are 0 to 3, so 4 is the first that must throw.
  EXPECT_THROW(a.at(4), std::out_of_range);
}

}  // namespace

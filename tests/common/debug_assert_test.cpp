/*
 * Checks that the failure macro ends a debug build with its message, while in other builds
 * execution continues past it to the return.
 */
#include "common/debug_assert.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

int reached_after_assertion() {
  KELTO_DEBUG_FAIL("Kelto::Test - unreachable path");
  return 7;
}

TEST(DebugAssertion, EndsTheProcessWithItsMessageInTheDebugFlavourOnly) {
  if (kelto::test::debug_flavour()) {
    EXPECT_DEATH(reached_after_assertion(), "Kelto::Test - unreachable path");
  } else {
    EXPECT_EQ(reached_after_assertion(), 7);
  }
}

}  // namespace

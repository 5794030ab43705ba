/*
 * Checks how system error values become text, stored codes or exceptions. The expected wording
 * comes either from the table in known_error_texts() or from system_category().message() itself,
 * so the composed strings hold in whatever words the system uses. Categories are compared by
 * address, so an equal copy would not pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "kelto/system/error_code.hpp"
#include "kelto/system/system_error.hpp"
#include "test_support.hpp"

namespace {

using kelto::system::error_code;
using kelto::system::system_category;
using kelto::system::system_error;

TEST(SystemCategory, IsOneObjectWithATextForEveryValue) {
  EXPECT_EQ(&system_category(), &system_category());
  EXPECT_STREQ(system_category().name(), "system");
  EXPECT_FALSE(system_category().message(5).empty());  // access denied / EIO
  EXPECT_FALSE(system_category().message(123456789).empty());
}

TEST(SystemCategory, TextsComeFromTheSystemsMessageTable) {
  for (const auto& known : kelto::test::known_error_texts()) {
    const std::string text = system_category().message(known.value);
    // The text must equal one accepted spelling in full; containing it is not enough.
    EXPECT_NE(std::find(known.texts.begin(), known.texts.end(), text), known.texts.end())
        << known.value << ": \"" << text << "\"";
  }
}

TEST(ThrowMarker, IsTheReferenceAtAddressEight) {
  // Only the address is taken here; nothing is read through the reference.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&kelto::throw_on_error()), 8u);
  error_code ec;
  EXPECT_FALSE(kelto::system::detail::is_throw_marker(ec));
  EXPECT_TRUE(kelto::system::detail::is_throw_marker(kelto::throw_on_error()));
}

TEST(ReportError, StoresTheValueOrThrowsWithTheMarker) {
  // Starts at 7 so that the 0 below can only come from clear_error().
  error_code ec(7, system_category());
  kelto::system::detail::clear_error(ec);
  EXPECT_EQ(ec.value(), 0);
  EXPECT_EQ(&ec.category(), &system_category());

  kelto::system::detail::report_error(ec, 50, "chrono::steady_clock");
  EXPECT_EQ(ec.value(), 50);
  EXPECT_EQ(&ec.category(), &system_category());

  try {
    kelto::system::detail::report_error(kelto::throw_on_error(), 50, "chrono::steady_clock");
    FAIL() << "no throw";
  } catch (const kelto::exception& e) {
    // A cast to a reference throws std::bad_cast for another type, which fails the test.
    const auto& error = dynamic_cast<const system_error&>(e);
    EXPECT_EQ(error.code().value(), 50);
    EXPECT_EQ(std::string(error.what()), "chrono::steady_clock: " + system_category().message(50));
  }
}

TEST(SystemError, WhatComposesArgumentSeparatorAndText) {
  struct row {
    const char* what_arg;
    int value;
    std::string expected;
  };
  // With an empty argument the separator goes too: the system's text stands alone, with no leading
  // ": ".
  const row rows[] = {
      {"chrono::thread_clock", 87, "chrono::thread_clock: " + system_category().message(87)},
      {"", 87, system_category().message(87)},
  };
  for (const row& r : rows) {
    system_error error(r.value, system_category(), r.what_arg);
    EXPECT_EQ(error.what(), r.expected) << r.what_arg;
    EXPECT_EQ(std::string(error.what()), r.expected) << "cached text";
  }
  system_error from_string(error_code(87, system_category()), std::string("x"));
  EXPECT_EQ(std::string(from_string.what()), "x: " + system_category().message(87));
  EXPECT_NE(dynamic_cast<const std::runtime_error*>(&from_string), nullptr);
}

}  // namespace

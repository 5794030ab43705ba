/*
 * Throws a small error type through kelto::throw_exception and checks what reaches the handlers.
 * The thrown wrapper matches the error's own bases as well as the library's, reports no throw
 * location, and can be cloned and thrown again after its first handler has ended.
 */
#include "kelto/exception/exception.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct sample_error : std::runtime_error {
  explicit sample_error(int v) : std::runtime_error("sample " + std::to_string(v)), value(v) {}
  int value;
};

using wrapped =
    kelto::exception_detail::clone_impl<kelto::exception_detail::error_info_injector<sample_error>>;

// The catch-all turns a mismatch into false, so the exception never escapes into the calling test.
template <class Handler>
bool caught_as(int value) {
  try {
    kelto::throw_exception(sample_error(value));
  } catch (const Handler&) {
    return true;
  } catch (...) {
    return false;
  }
  // Reached only if throw_exception returns, which also counts as not caught.
  return false;
}

TEST(ExceptionWrapper, EveryDocumentedHandlerCatchesTheThrownObject) {
  EXPECT_TRUE(caught_as<wrapped>(1));
  EXPECT_TRUE(caught_as<kelto::exception_detail::error_info_injector<sample_error>>(1));
  EXPECT_TRUE(caught_as<sample_error>(1));
  EXPECT_TRUE(caught_as<std::runtime_error>(1));
  EXPECT_TRUE(caught_as<std::exception>(1));
  EXPECT_TRUE(caught_as<kelto::exception>(1));
  EXPECT_TRUE(caught_as<kelto::exception_detail::clone_base>(1));
  EXPECT_FALSE(caught_as<std::logic_error>(1));
}

TEST(ExceptionWrapper, CarriesNoThrowLocation) {
  try {
    kelto::throw_exception(sample_error(2));
  } catch (const kelto::exception& e) {
    EXPECT_EQ(e.throw_line(), -1);
    EXPECT_EQ(e.throw_file(), nullptr);
    EXPECT_EQ(e.throw_function(), nullptr);
  }
}

TEST(ExceptionWrapper, CloneCopiesTheWholeObjectAndRethrowThrowsACopy) {
  // Declared outside the try block because the caught object ends with its handler; the clone must
  // outlive it, and this pointer owns it.
  std::unique_ptr<const kelto::exception_detail::clone_base> copy;
  try {
    kelto::throw_exception(sample_error(42));
  } catch (const kelto::exception_detail::clone_base& e) {
    copy.reset(e.clone());
  }
  ASSERT_NE(copy, nullptr);
  try {
    copy->rethrow();
    FAIL() << "rethrow returned";
  } catch (const sample_error& e) {
    EXPECT_EQ(e.value, 42);
    EXPECT_STREQ(e.what(), "sample 42");
  }
}

}  // namespace

// The bridge from the collection's error codes to std::error_code.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

#include "kelto/system/error_code.hpp"
#include "kelto/system/system_error.hpp"

namespace {

namespace ks = kelto::system;

// A category of the user's own: texts that show which category answered.
class parser_category final : public ks::error_category {
 public:
  const char* name() const noexcept override { return "parser"; }
  std::string message(int value) const override { return "parser error " + std::to_string(value); }
};
const parser_category parser;

TEST(StdBridge, NameTextAndValueComeFromTheCollectionsCategory) {
  struct row {
    ks::error_code code;
    const char* name;
  };
  const row rows[] = {{ks::error_code(0, ks::system_category()), "system"},
                      {ks::error_code(5, ks::system_category()), "system"},
                      {ks::error_code(-3, ks::system_category()), "system"},
                      {ks::error_code(7, parser), "parser"},
                      {ks::error_code(0, parser), "parser"}};
  for (const row& r : rows) {
    const std::error_code e(r.code);
    EXPECT_EQ(e.value(), r.code.value());
    EXPECT_STREQ(e.category().name(), r.name);
    EXPECT_EQ(e.message(), r.code.message());
    EXPECT_EQ(static_cast<bool>(e), static_cast<bool>(r.code));
    std::ostringstream printed;
    printed << e;
    EXPECT_EQ(printed.str(), std::string(r.name) + ":" + std::to_string(r.code.value()));
  }
}

TEST(StdBridge, CodesCompareEqualExactlyWhenValueAndCategoryMatch) {
  const std::error_code system5 = ks::error_code(5, ks::system_category());
  const std::error_code parser5 = ks::error_code(5, parser);
  EXPECT_EQ(system5, std::error_code(ks::error_code(5, ks::system_category())));
  EXPECT_EQ(parser5, std::error_code(ks::error_code(5, parser)));
  EXPECT_NE(system5, parser5);
  EXPECT_NE(system5, std::error_code(ks::error_code(6, ks::system_category())));
  // One standard category per collection category, every time it is asked for.
  EXPECT_EQ(&system5.category(), &ks::to_std_category(ks::system_category()));
  EXPECT_EQ(&parser5.category(), &ks::to_std_category(parser));
  EXPECT_NE(&system5.category(), &parser5.category());
  // A default code is success in the system category.
  const std::error_code none = ks::error_code();
  EXPECT_FALSE(none);
  EXPECT_EQ(&none.category(), &system5.category());
}

TEST(StdBridge, OperatingSystemCodesCompareWithStandardConditions) {
  // The standard system category decides which condition a value stands for, as it does for
  // the values of std::system_category().
  const int values[] = {0, 2, 5, 13};
  for (int v : values) {
    const std::error_code e = ks::error_code(v, ks::system_category());
    EXPECT_EQ(e.default_error_condition(), std::system_category().default_error_condition(v)) << v;
  }
  // A user category's values mean nothing to the standard ones.
  const std::error_code p = ks::error_code(ENOENT, parser);
  EXPECT_NE(p, std::errc::no_such_file_or_directory);
}

#if !defined(_WIN32)
TEST(StdBridge, WindowsValuesReportedOnPosixCompareWithTheirStandardConditions) {
  // The POSIX layer reports these failures with their Windows values; the same numbers as errno
  // mean something else (8 is ENOEXEC, 87 EUSERS), so the plain mapping would mislead.
  const struct {
    int value;
    std::errc condition;
    const char* text;
  } cases[] = {
      {8, std::errc::not_enough_memory, "Cannot allocate memory"},
      {50, std::errc::operation_not_supported, "Operation not supported"},
      {87, std::errc::invalid_argument, "Invalid argument"},
      {487, std::errc::bad_address, "Bad address"},
  };
  for (const auto& c : cases) {
    const std::error_code e = ks::error_code(c.value, ks::system_category());
    EXPECT_EQ(e, c.condition) << c.value;
    EXPECT_EQ(e.message(), c.text) << c.value;
  }
  // An errno value the layer reports as itself keeps the standard meaning.
  EXPECT_EQ(std::error_code(ks::error_code(ENOENT, ks::system_category())),
            std::errc::no_such_file_or_directory);
}
#endif

TEST(StdBridge, SystemErrorGivesTheStandardCode) {
  try {
    throw ks::system_error(ks::error_code(7, parser), "reading");
  } catch (const ks::system_error& e) {
    EXPECT_EQ(e.std_code(), std::error_code(e.code()));
    EXPECT_EQ(e.std_code().value(), 7);
    EXPECT_STREQ(e.std_code().category().name(), "parser");
    EXPECT_EQ(std::string(e.what()), "reading: " + e.std_code().message());
  }
}

}  // namespace

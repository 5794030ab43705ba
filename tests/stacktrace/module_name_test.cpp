// The module name service of the platform layer on the real system (Win32 under wine, POSIX
// natively): a path cut to the buffer still ends inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/error.hpp"
#include "platform/stack.hpp"

namespace {

namespace platform = kelto::platform;

TEST(ModuleFileName, ACutPathKeepsItsNulInsideTheBuffer) {
  const void* program = nullptr;
  ASSERT_TRUE(platform::region_allocation_base(
      reinterpret_cast<const void*>(&platform::region_allocation_base), &program));
  ASSERT_NE(program, nullptr);
  char full[4096];
  const std::uint32_t length = platform::module_file_name(program, full, sizeof full);
  ASSERT_GT(length, 10u);
  ASSERT_LT(length, sizeof full);
  ASSERT_EQ(std::strlen(full), length);

  // Sizes that cut the path, down to a single character (the path's own length leaves no room
  // for the NUL), and the first size that fits it whole.
  const std::uint32_t sizes[] = {1, 2, 10, length, length + 1};
  for (const std::uint32_t size : sizes) {
    char buffer[4096];
    std::memset(buffer, 'x', sizeof buffer);
    const std::uint32_t written = platform::module_file_name(program, buffer, size);
    if (size <= length) {
      EXPECT_EQ(written, size) << size;
      EXPECT_EQ(platform::last_error(), platform::error_insufficient_buffer) << size;
      EXPECT_EQ(std::string(buffer, size), std::string(full, size - 1) + '\0') << size;
    } else {
      EXPECT_EQ(written, length) << size;
      EXPECT_STREQ(buffer, full) << size;
    }
    EXPECT_EQ(buffer[size], 'x') << size << ": written past the buffer";
  }
}

}  // namespace

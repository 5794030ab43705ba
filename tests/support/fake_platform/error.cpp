/*
 * Keeps one last-error value per thread, so a failure on one thread never shows on another, and
 * gives each value a text.
 */
#include <cstdio>

#include "fake_platform/fake_error.hpp"
#include "platform/error.hpp"

namespace kelto::fake {
namespace {
thread_local std::uint32_t tls_last_error = 0;
}
void reset_error() { tls_last_error = 0; }
}  // namespace kelto::fake

namespace kelto::platform {

std::uint32_t last_error() noexcept { return fake::tls_last_error; }

void set_last_error(std::uint32_t value) noexcept { fake::tls_last_error = value; }

std::size_t error_text(std::int32_t value, char* buffer, std::size_t size) noexcept {
  if (size == 0) return 0;
  int n = std::snprintf(buffer, size, "fake error %d", static_cast<int>(value));
  // snprintf returns the full length: "fake error 5" in a buffer of 8 gives 12, so 7 is returned.
  return n < 0 ? 0 : static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

}  // namespace kelto::platform

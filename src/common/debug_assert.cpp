/*
 * Prints the failed assertion to stderr, flushes it because abort() need not, and ends the
 * process.
 */
#include "common/debug_assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelto::detail {

void debug_assertion_failed(const char* message, const char* file, int line) noexcept {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelto::detail

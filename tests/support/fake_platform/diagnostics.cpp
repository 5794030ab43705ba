// The test programs' standard error is the C library's: death tests read what the heap wrote.
#include <cstdio>

#include "platform/diagnostics.hpp"

namespace kelto::platform {

void write_standard_error(const char* text, std::size_t length) noexcept {
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace kelto::platform

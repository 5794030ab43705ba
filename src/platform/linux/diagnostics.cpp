#include "platform/diagnostics.hpp"

#include <unistd.h>

namespace kelto::platform {

void write_standard_error(const char* text, std::size_t length) noexcept {
  // Nothing can be done about a failed or short write on the way to abort().
  const ssize_t written = ::write(STDERR_FILENO, text, length);
  static_cast<void>(written);
}

}  // namespace kelto::platform

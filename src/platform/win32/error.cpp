/*
 * Reads and sets the calling thread's Win32 last-error value and turns a system error code into
 * text.
 */
#include "platform/error.hpp"

#include <windows.h>

namespace kelto::platform {

std::uint32_t last_error() noexcept { return GetLastError(); }

void set_last_error(std::uint32_t value) noexcept { SetLastError(value); }

std::size_t error_text(std::int32_t value, char* buffer, std::size_t size) noexcept {
  if (size == 0) return 0;
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(value), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                     static_cast<DWORD>(size), nullptr);
  // System messages end in punctuation and a line break: "Access is denied.\r\n" is cut to "Access
  // is denied". A failed lookup gives length 0, hence an empty string.
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == ' ' || buffer[length - 1] == '.')) {
    --length;
  }
  buffer[length] = '\0';
  return length;
}

}  // namespace kelto::platform

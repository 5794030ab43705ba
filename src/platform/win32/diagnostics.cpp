/*
 * Writes text straight to the standard error handle, unbuffered; with no such handle, or when the
 * write fails, the text is silently dropped.
 */
#include "platform/diagnostics.hpp"

#include <windows.h>

namespace kelto::platform {

void write_standard_error(const char* text, std::size_t length) noexcept {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace kelto::platform

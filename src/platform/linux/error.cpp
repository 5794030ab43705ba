#include "platform/error.hpp"

#include <errno.h>
#include <string.h>

#include <cstdio>

namespace kelto::platform {
namespace {

thread_local std::uint32_t tls_last_error = 0;

// The Windows values this backend reports. Those with a POSIX counterpart read in the system's own
// words (strerror, in the caller's locale); the CryptoAPI failures of the provider emulation have
// none, so they keep the provider's texts.
struct windows_errno {
  std::uint32_t value;
  int posix;
};
constexpr windows_errno windows_errnos[] = {
    {error_not_enough_memory, ENOMEM},
    {error_not_supported, EOPNOTSUPP},
    {error_invalid_parameter, EINVAL},
    {error_invalid_address, EFAULT},
    {0x8009000Eu, ENOMEM},  // NTE_NO_MEMORY
};

struct windows_text {
  std::uint32_t value;
  const char* text;
};
constexpr windows_text windows_texts[] = {
    {0x80090001u, "Bad UID"},
    {0x80090006u, "Invalid Signature"},
    {0x80090009u, "Invalid flags specified"},
    {0x80090017u, "Provider type not defined"},
    {0x8009001Bu, "Provider type does not match registered value"},
    {0x80090016u, "Keyset does not exist"},
    // Said when a provider name is unknown: the text names the names this system accepts.
    {0x80090019u,
     "The keyset is not defined: no provider of that name here (known: the names Windows lists "
     "for its providers, e.g. \"Microsoft Base Cryptographic Provider v1.0\", and \"\", "
     "\"default\", \"/dev/urandom\", \"/dev/random\", \"getrandom\")"},
    {0x80090020u, "An internal error occurred"},
    {0x8009001Du, "Provider DLL failed to initialize correctly"},
};

std::size_t copy_text(const char* text, char* buffer, std::size_t size) noexcept {
  std::size_t n = 0;
  while (text[n] != '\0' && n + 1 < size) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = '\0';
  return n;
}

}  // namespace

std::uint32_t last_error() noexcept { return tls_last_error; }

void set_last_error(std::uint32_t value) noexcept { tls_last_error = value; }

std::size_t error_text(std::int32_t value, char* buffer, std::size_t size) noexcept {
  if (size == 0) return 0;
  for (const windows_errno& entry : windows_errnos) {
    if (entry.value == static_cast<std::uint32_t>(value)) {
      value = entry.posix;
      break;
    }
  }
  for (const windows_text& entry : windows_texts) {
    if (entry.value == static_cast<std::uint32_t>(value))
      return copy_text(entry.text, buffer, size);
  }
  if (value > 0 && value < 4096) {
    // GNU strerror_r may return a static string instead of filling the buffer.
    char scratch[256];
    const char* text = strerror_r(value, scratch, sizeof scratch);
    return copy_text(text, buffer, size);
  }
  buffer[0] = '\0';
  return 0;
}

}  // namespace kelto::platform

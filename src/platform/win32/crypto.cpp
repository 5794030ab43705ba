#include "platform/crypto.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

namespace kelto::platform {

bool crypt_enum_providers(std::uint32_t index, std::uint32_t* type, char* name,
                          std::uint32_t* name_size) noexcept {
  // Whatever the system leaves in the two variables, also on failure, goes back to the caller.
  DWORD provider_type = *type;
  DWORD size = *name_size;
  BOOL ok = CryptEnumProvidersA(index, nullptr, 0, &provider_type, name, &size);
  *type = provider_type;
  *name_size = size;
  return ok != FALSE;
}

bool crypt_acquire_context(crypt_provider* handle, const char* container, const char* provider,
                           std::uint32_t type, std::uint32_t flags) noexcept {
  HCRYPTPROV context = 0;
  if (!CryptAcquireContextA(&context, container, provider, type, flags)) return false;
  *handle = static_cast<crypt_provider>(context);
  return true;
}

bool crypt_gen_random(crypt_provider handle, std::uint32_t length, unsigned char* buffer) noexcept {
  return CryptGenRandom(static_cast<HCRYPTPROV>(handle), length, buffer) != FALSE;
}

bool crypt_release_context(crypt_provider handle, std::uint32_t flags) noexcept {
  return CryptReleaseContext(static_cast<HCRYPTPROV>(handle), flags) != FALSE;
}

}  // namespace kelto::platform

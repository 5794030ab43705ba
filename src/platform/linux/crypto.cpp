#include "platform/crypto.hpp"

#include <string.h>
#include <strings.h>

#include <initializer_list>
#include <new>

#include "platform/error.hpp"
#include "platform/linux/system_random.hpp"

namespace kelto::platform {
namespace {

// The providers this system offers, in the order and with the types Windows lists them. Each draws
// from the kernel's random source: for random bytes they differ only in name and type.
struct provider_entry {
  const char* name;
  std::uint32_t type;
};
constexpr provider_entry providers[] = {
    {"Microsoft Base Cryptographic Provider v1.0", prov_rsa_full},
    {"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft Base DSS Cryptographic Provider", 3},
    {"Microsoft DH SChannel Cryptographic Provider", 18},
    {"Microsoft Enhanced Cryptographic Provider v1.0", prov_rsa_full},
    {"Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider", 13},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", prov_rsa_aes},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", prov_rsa_aes},
    {"Microsoft RSA SChannel Cryptographic Provider", 12},
    {"Microsoft Strong Cryptographic Provider", prov_rsa_full},
};

// A live context: the marker lets a release recognise a handle this layer gave out.
constexpr std::uint64_t context_marker = 0x6b656c746f637370ull;
struct context {
  std::uint64_t marker;
  const provider_entry* provider;
};

// The names a Linux std::random_device accepts, and the empty name: each stands for the default
// provider of the type asked for, since every provider here reads the same kernel source.
bool names_the_default(const char* provider) noexcept {
  for (const char* token : {"", "default", "/dev/urandom", "/dev/random", "getrandom"}) {
    if (strcmp(provider, token) == 0) return true;
  }
  return false;
}

bool fail(std::uint32_t error) noexcept {
  set_last_error(error);
  return false;
}

context* live_context(crypt_provider handle) noexcept {
  auto* c = reinterpret_cast<context*>(handle);
  return c != nullptr && c->marker == context_marker ? c : nullptr;
}

}  // namespace

bool crypt_enum_providers(std::uint32_t index, std::uint32_t* type, char* name,
                          std::uint32_t* name_size) noexcept {
  if (index >= sizeof providers / sizeof providers[0]) return fail(error_no_more_items);
  const provider_entry& entry = providers[index];
  const std::size_t needed = strlen(entry.name) + 1;
  if (name == nullptr) {
    // A size query.
    *name_size = static_cast<std::uint32_t>(needed);
    *type = entry.type;
    return true;
  }
  if (*name_size < needed) {
    *name_size = static_cast<std::uint32_t>(needed);
    return fail(error_more_data);
  }
  memcpy(name, entry.name, needed);
  *name_size = static_cast<std::uint32_t>(needed);
  *type = entry.type;
  return true;
}

bool crypt_acquire_context(crypt_provider* handle, const char* container, const char* provider,
                           std::uint32_t type, std::uint32_t flags) noexcept {
  // Only contexts without key containers exist here.
  if ((flags & crypt_verifycontext) != crypt_verifycontext ||
      (flags & ~(crypt_verifycontext | crypt_silent)) != 0 || container != nullptr) {
    return fail(nte_bad_flags);
  }
  if (provider != nullptr && names_the_default(provider)) provider = nullptr;
  const provider_entry* found = nullptr;
  for (const provider_entry& entry : providers) {
    // Provider names are registry keys on Windows: found whatever their capitals.
    if (provider != nullptr ? strcasecmp(entry.name, provider) == 0 : entry.type == type) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr)
    return fail(provider != nullptr ? nte_keyset_not_def : nte_prov_type_not_def);
  if (found->type != type) return fail(nte_prov_type_no_match);
  auto* c = new (std::nothrow) context{context_marker, found};
  if (c == nullptr) return fail(nte_no_memory);
  *handle = reinterpret_cast<crypt_provider>(c);
  return true;
}

bool crypt_gen_random(crypt_provider handle, std::uint32_t length, unsigned char* buffer) noexcept {
  if (live_context(handle) == nullptr) return fail(nte_bad_uid);
  const int error = system_random(buffer, length);
  // The kernel's own reason, which the error text then names.
  if (error != 0) return fail(static_cast<std::uint32_t>(error));
  return true;
}

bool crypt_release_context(crypt_provider handle, std::uint32_t flags) noexcept {
  context* c = live_context(handle);
  if (c == nullptr) return fail(nte_bad_uid);
  if (flags != 0) return fail(nte_bad_flags);
  c->marker = 0;
  delete c;
  return true;
}

}  // namespace kelto::platform

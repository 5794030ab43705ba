// Cryptographic service providers: enumeration, contexts and random bytes, with the meaning of the
// CryptoAPI calls of the same names.
#pragma once

#include <cstdint>

namespace kelto::platform {

// A provider context (HCRYPTPROV): pointer-sized, meaningful only to this layer.
using crypt_provider = std::uintptr_t;

// CryptEnumProvidersA(index, nullptr, 0, type, name, name_size). On success writes the provider's
// type, its NUL-terminated name and the name's size in bytes (NUL included). Fails with
// error_no_more_items past the last provider, and with error_more_data when the name does not fit
// in *name_size bytes (*name_size then holds the size needed).
bool crypt_enum_providers(std::uint32_t index, std::uint32_t* type, char* name,
                          std::uint32_t* name_size) noexcept;

// CryptAcquireContextA(handle, container, provider, type, flags).
bool crypt_acquire_context(crypt_provider* handle, const char* container, const char* provider,
                           std::uint32_t type, std::uint32_t flags) noexcept;

// CryptGenRandom(handle, length, buffer): length random bytes into buffer.
bool crypt_gen_random(crypt_provider handle, std::uint32_t length, unsigned char* buffer) noexcept;

// CryptReleaseContext(handle, flags).
bool crypt_release_context(crypt_provider handle, std::uint32_t flags) noexcept;

inline constexpr std::uint32_t crypt_verifycontext = 0xF0000000u;  // CRYPT_VERIFYCONTEXT
inline constexpr std::uint32_t crypt_silent = 0x40u;               // CRYPT_SILENT
inline constexpr std::uint32_t prov_rsa_full = 1;                  // PROV_RSA_FULL
inline constexpr std::uint32_t prov_rsa_aes = 24;                  // PROV_RSA_AES

inline constexpr std::uint32_t error_no_more_items = 259;             // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t error_more_data = 234;                 // ERROR_MORE_DATA
inline constexpr std::uint32_t nte_bad_uid = 0x80090001u;             // NTE_BAD_UID
inline constexpr std::uint32_t nte_bad_flags = 0x80090009u;           // NTE_BAD_FLAGS
inline constexpr std::uint32_t nte_no_memory = 0x8009000Eu;           // NTE_NO_MEMORY
inline constexpr std::uint32_t nte_prov_type_not_def = 0x80090017u;   // NTE_PROV_TYPE_NOT_DEF
inline constexpr std::uint32_t nte_keyset_not_def = 0x80090019u;      // NTE_KEYSET_NOT_DEF
inline constexpr std::uint32_t nte_prov_type_no_match = 0x8009001Bu;  // NTE_PROV_TYPE_NO_MATCH
inline constexpr std::uint32_t nte_fail = 0x80090020u;                // NTE_FAIL

}  // namespace kelto::platform

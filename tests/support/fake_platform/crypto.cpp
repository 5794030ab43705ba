/*
 * Plays the provider calls from one process-wide script that a test fills in beforehand. Each call
 * notes what it was asked, then either fails with a scripted last-error value or succeeds. A
 * handle from a successful acquisition stays in live until a successful release takes it out, so a
 * test can see what was leaked.
 */
#include <algorithm>
#include <cstring>

#include "fake_platform/fake_crypto.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"

namespace kelto::fake {
crypto_script& crypto() {
  static crypto_script script;
  return script;
}
}  // namespace kelto::fake

namespace kelto::platform {
namespace {
bool fail(std::uint32_t error) noexcept {
  set_last_error(error);
  return false;
}
}  // namespace

bool crypt_enum_providers(std::uint32_t index, std::uint32_t* type, char* name,
                          std::uint32_t* name_size) noexcept {
  auto& s = fake::crypto();
  s.enum_indexes.push_back(index);
  s.enum_name_sizes.push_back(*name_size);
  // This call is already in the list, so a limit of 3 lets three calls through and stops the
  // fourth.
  if (s.enum_indexes.size() > s.enum_call_limit) return fail(error_no_more_items);
  if (index >= s.providers.size()) return fail(s.end_error);
  const auto& entry = s.providers[index];
  if (entry.fail_with != 0) return fail(entry.fail_with);
  // The NUL counts: the name "abc" needs 4, and a size of 3 gets error_more_data with 4 written
  // back.
  const std::size_t needed = entry.name.size() + 1;
  if (*name_size < needed) {
    *name_size = static_cast<std::uint32_t>(needed);
    return fail(error_more_data);
  }
  std::memcpy(name, entry.name.c_str(), needed);
  *name_size = static_cast<std::uint32_t>(needed);
  *type = entry.type;
  return true;
}

bool crypt_acquire_context(crypt_provider* handle, const char* container, const char* provider,
                           std::uint32_t type, std::uint32_t flags) noexcept {
  auto& s = fake::crypto();
  ++s.acquire_calls;
  s.acquire_container_null = container == nullptr;
  s.acquire_provider = provider != nullptr ? provider : "";
  s.acquire_type = type;
  s.acquire_flags = flags;
  if (s.acquire_error != 0) return fail(s.acquire_error);
  *handle = s.next_handle++;
  s.live.push_back(*handle);
  return true;
}

bool crypt_gen_random(crypt_provider handle, std::uint32_t length, unsigned char* buffer) noexcept {
  auto& s = fake::crypto();
  ++s.gen_calls;
  s.gen_length = length;
  s.gen_handle = handle;
  if (s.gen_failures > 0) {
    --s.gen_failures;
    return fail(s.gen_error);
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    buffer[i] = 0;
    // Bytes are used up across calls: with two left, a request for 4 gets those two and then two
    // zeros.
    if (!s.bytes.empty()) {
      buffer[i] = s.bytes.front();
      s.bytes.pop_front();
    }
  }
  return true;
}

bool crypt_release_context(crypt_provider handle, std::uint32_t flags) noexcept {
  auto& s = fake::crypto();
  s.release_flags = flags;
  // A failing release returns before either list changes, so the same handle can be released
  // again.
  if (s.release_failures > 0) {
    --s.release_failures;
    return fail(s.release_error);
  }
  s.released.push_back(handle);
  s.live.erase(std::remove(s.live.begin(), s.live.end(), handle), s.live.end());
  return true;
}

}  // namespace kelto::platform

// Scriptable stand-in for the cryptographic service providers.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace kelto::fake {

struct crypto_script {
  struct provider {
    std::string name;
    std::uint32_t type = 0;
    // Non-zero: the enumeration call at this index fails with this last-error value (and writes
    // nothing).
    std::uint32_t fail_with = 0;
  };
  // The enumeration, index by index; past the end the call fails with end_error.
  std::vector<provider> providers;
  std::uint32_t end_error = platform::error_no_more_items;
  // A stop for an enumeration that never ends on its own: from this call on, every index answers
  // error_no_more_items.
  std::uint32_t enum_call_limit = 100000;
  // What the library asked for.
  std::vector<std::uint32_t> enum_indexes;
  std::vector<std::uint32_t> enum_name_sizes;  // the name size passed in with each call

  // Acquisition: fails with acquire_error when it is non-zero.
  std::uint32_t acquire_error = 0;
  platform::crypt_provider next_handle = 0x1000;
  int acquire_calls = 0;
  bool acquire_container_null = false;
  std::string acquire_provider;
  std::uint32_t acquire_type = 0;
  std::uint32_t acquire_flags = 0;
  std::vector<platform::crypt_provider> live;  // acquired and not yet released

  // Generation: bytes come from `bytes` (0 once it runs out); the next gen_failures calls fail
  // with gen_error.
  std::deque<unsigned char> bytes;
  unsigned gen_failures = 0;
  std::uint32_t gen_error = 0;
  int gen_calls = 0;
  std::uint32_t gen_length = 0;
  platform::crypt_provider gen_handle = 0;

  // Release: the next release_failures calls fail with release_error (the context stays live).
  unsigned release_failures = 0;
  std::uint32_t release_error = 0;
  std::vector<platform::crypt_provider> released;
  std::uint32_t release_flags = 0;

  void reset() { *this = crypto_script(); }
};

crypto_script& crypto();

}  // namespace kelto::fake

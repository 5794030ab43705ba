#include "kelto/random/random_device.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "kelto/exception/exception.hpp"
#include "kelto/system/error_code.hpp"
#include "kelto/system/system_error.hpp"
#include "platform/crypto.hpp"
#include "platform/error.hpp"

namespace kelto::random {

struct random_device::csp_context {
  platform::crypt_provider handle = 0;
  std::string provider;
};

namespace {

const char default_provider[] = "Microsoft Base Cryptographic Provider v1.0";

// Provider names the enumeration hands back are at most this long, NUL included.
constexpr std::uint32_t enum_name_size = 80;

// A damaged provider registry can fail every index with an error other than "no more items"; after
// this many failures in a row the list is taken as ended. Far more than any real list has.
constexpr std::uint32_t enum_failures_in_a_row = 64;

[[noreturn]] void raise_csp_error(const std::string& provider, const char* message) {
  // First, before anything here can overwrite it.
  const std::uint32_t error = platform::last_error();
  std::string what_arg = "kelto::random_device: ";
  what_arg += message;
  what_arg += " Cryptographic Service Provider ";
  what_arg += provider;
  kelto::throw_exception(
      system::system_error(static_cast<std::int32_t>(error), system::system_category(), what_arg));
}

// The type of the installed provider called exactly `provider`. When none is, the type the last
// successful enumeration call left behind; the default provider's type when no call succeeded.
std::uint32_t provider_type(const std::string& provider) {
  std::uint32_t type = platform::prov_rsa_full;
  char name[enum_name_size];
  std::uint32_t failures = 0;
  for (std::uint32_t index = 0;; ++index) {
    std::uint32_t size = enum_name_size;
    if (!platform::crypt_enum_providers(index, &type, name, &size)) {
      if (platform::last_error() == platform::error_no_more_items) break;
      if (++failures == enum_failures_in_a_row) break;
      continue;  // this entry cannot be read (a name longer than the buffer, ...): skip it
    }
    failures = 0;
    const std::size_t length = std::find(name, name + enum_name_size, '\0') - name;
    if (provider.compare(0, std::string::npos, name, length) == 0) break;
  }
  return type;
}

}  // namespace

random_device::random_device() : random_device(std::string(default_provider)) {}

random_device::random_device(const std::string& token) : context_(nullptr) {
  auto context = std::make_unique<csp_context>();
  context->provider = token;
  const std::uint32_t type = provider_type(context->provider);
  if (!platform::crypt_acquire_context(&context->handle, nullptr, context->provider.c_str(), type,
                                       platform::crypt_verifycontext | platform::crypt_silent)) {
    raise_csp_error(context->provider, "Could not acquire CSP context");
  }
  context_ = context.release();
}

random_device::~random_device() noexcept(false) {
  // The record is freed on every path, the throwing one included.
  std::unique_ptr<csp_context> context(context_);
  if (!platform::crypt_release_context(context->handle, 0)) {
    raise_csp_error(context->provider, "Could not release CSP context");
  }
}

random_device::result_type random_device::operator()() {
  unsigned char bytes[4];
  if (!platform::crypt_gen_random(context_->handle, sizeof bytes, bytes)) {
    raise_csp_error(context_->provider, "error while reading");
  }
  // The first byte generated is the least significant one.
  return static_cast<result_type>(bytes[0]) | static_cast<result_type>(bytes[1]) << 8 |
         static_cast<result_type>(bytes[2]) << 16 | static_cast<result_type>(bytes[3]) << 24;
}

double random_device::entropy() const noexcept { return 10.0; }

}  // namespace kelto::random

// A non-deterministic source of unsigned 32-bit values, drawn from the operating system's
// cryptographic service provider.
#pragma once

#include <string>

#include "kelto/random/api.hpp"

namespace kelto::random {

/// A non-deterministic source of unsigned 32-bit values from the system's cryptographic provider;
/// a uniform random bit generator for the standard distributions.
class KELTO_RANDOM_API random_device {
 public:
  /// The type of the values.
  using result_type = unsigned int;

  /// A device on the provider "Microsoft Base Cryptographic Provider v1.0".
  random_device();
  /// A device on the provider of exactly this name (case-sensitive). On Linux the names a
  /// std::random_device takes there ("default", "/dev/urandom", "/dev/random", "getrandom") and the
  /// empty name open the default provider. Throws kelto::system::system_error when it cannot.
  explicit random_device(const std::string& token);
  /// Releases the provider context. A failed release throws kelto::system::system_error; the
  /// device's own memory is freed either way.
  ~random_device() noexcept(false);

  random_device(const random_device&) = delete;
  random_device& operator=(const random_device&) = delete;

  /// The smallest value: 0.
  static constexpr result_type min() noexcept { return 0u; }
  /// The largest value: 4294967295.
  static constexpr result_type max() noexcept { return ~0u; }

  /// Four bytes straight from the provider; throws kelto::system::system_error when it fails.
  result_type operator()();
  /// The constant 10 for every provider; not drawn from the values.
  double entropy() const noexcept;

 private:
  struct csp_context;
  csp_context* context_;
};

}  // namespace kelto::random

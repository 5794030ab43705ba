// system_error: a runtime_error that carries an error_code. what() is the what-argument, ": " when
// that is not empty, then the category's text for the value; composed once and cached.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "kelto/detail/export.hpp"
#include "kelto/exception/exception.hpp"
#include "kelto/system/error_code.hpp"

namespace kelto::system {

/// A std::runtime_error that carries an error_code; what() adds the code's text to the
/// what-argument.
class KELTO_SYMBOL_VISIBLE system_error : public std::runtime_error {
 public:
  /// The error `ec`, described by `what_arg`.
  system_error(error_code ec, const std::string& what_arg)
      : std::runtime_error(what_arg), code_(ec) {}
  /// The error `ec`, described by `what_arg`.
  system_error(error_code ec, const char* what_arg) : std::runtime_error(what_arg), code_(ec) {}
  /// The error `value` in `category`, described by `what_arg`.
  system_error(int value, const error_category& category, const std::string& what_arg)
      : std::runtime_error(what_arg), code_(value, category) {}
  /// The error `value` in `category`, described by `what_arg`.
  system_error(int value, const error_category& category, const char* what_arg)
      : std::runtime_error(what_arg), code_(value, category) {}
  /// Nothing to release beyond the members.
  ~system_error() noexcept override = default;

  /// The error this exception carries.
  const error_code& code() const noexcept { return code_; }
  /// The same error as a std::error_code.
  std::error_code std_code() const { return code_; }

  /// The what-argument, ": " when that is not empty, then the code's text; composed once.
  const char* what() const noexcept override {
    if (what_.empty()) {
      try {
        std::string text = std::runtime_error::what();
        if (!text.empty()) text += ": ";
        text += code_.message();
        what_ = std::move(text);
      } catch (...) {
        return std::runtime_error::what();
      }
    }
    return what_.c_str();
  }

 private:
  error_code code_;
  mutable std::string what_;
};

namespace detail {

// Reports an operating-system failure the way every operation with an error_code& does: throws
// when given the throw marker, stores the value otherwise.
inline void report_error(error_code& ec, int value, const char* what_arg) {
  if (is_throw_marker(ec)) {
    kelto::throw_exception(system_error(value, system_category(), what_arg));
  }
  ec.assign(value, system_category());
}

// Clears ec after a success, unless it is the throw marker.
inline void clear_error(error_code& ec) noexcept {
  if (!is_throw_marker(ec)) ec.assign(0, system_category());
}

}  // namespace detail
}  // namespace kelto::system

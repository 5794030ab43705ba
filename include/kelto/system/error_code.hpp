// Error values of the collection: an error_code is a 32-bit value (0 = success) and the category
// that gives it meaning. The operating-system category comes from kelto_system.
#pragma once

#include <cstdint>
#include <string>

#include "kelto/detail/export.hpp"
#include "kelto/system/api.hpp"

namespace kelto::system {

class KELTO_SYMBOL_VISIBLE error_category {
 public:
  error_category() noexcept = default;
  error_category(const error_category&) = delete;
  error_category& operator=(const error_category&) = delete;
  virtual ~error_category() = default;

  virtual const char* name() const noexcept = 0;
  virtual std::string message(int value) const = 0;

  bool operator==(const error_category& other) const noexcept { return this == &other; }
  bool operator!=(const error_category& other) const noexcept { return this != &other; }
};

// Operating-system error numbers: Win32 error codes and the run-time library's errno values alike.
KELTO_SYSTEM_API const error_category& system_category() noexcept;

class error_code {
 public:
  error_code() noexcept : value_(0), category_(&system_category()) {}
  error_code(int value, const error_category& category) noexcept
      : value_(value), category_(&category) {}

  void assign(int value, const error_category& category) noexcept {
    value_ = value;
    category_ = &category;
  }
  void clear() noexcept { assign(0, system_category()); }

  int value() const noexcept { return value_; }
  const error_category& category() const noexcept { return *category_; }
  std::string message() const { return category_->message(value_); }
  explicit operator bool() const noexcept { return value_ != 0; }

  friend bool operator==(const error_code& a, const error_code& b) noexcept {
    return a.value_ == b.value_ && a.category_ == b.category_;
  }
  friend bool operator!=(const error_code& a, const error_code& b) noexcept { return !(a == b); }

 private:
  std::int32_t value_;
  const error_category* category_;
};

}  // namespace kelto::system

namespace kelto {

// The throw marker: operations given this reference throw system_error instead of storing the
// failure. It is never read or written; only its address (8) is compared.
inline system::error_code& throw_on_error() noexcept {
  return *reinterpret_cast<system::error_code*>(static_cast<std::uintptr_t>(8));
}

namespace system::detail {
inline bool is_throw_marker(const error_code& ec) noexcept {
  return &ec == &kelto::throw_on_error();
}
}  // namespace system::detail

}  // namespace kelto

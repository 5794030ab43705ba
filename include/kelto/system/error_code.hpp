// Error values of the collection: an error_code is a 32-bit value (0 = success) and the category
// that gives it meaning. The operating-system category comes from kelto_system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "kelto/detail/export.hpp"
#include "kelto/system/api.hpp"

namespace kelto::system {

/// What gives error values their meaning: a name and a text for each value. Categories are
/// compared by address.
class KELTO_SYMBOL_VISIBLE error_category {
 public:
  error_category() noexcept = default;
  error_category(const error_category&) = delete;
  error_category& operator=(const error_category&) = delete;
  virtual ~error_category() = default;

  /// The category's short name.
  virtual const char* name() const noexcept = 0;
  /// The text for a value.
  virtual std::string message(int value) const = 0;

  /// The same object.
  bool operator==(const error_category& other) const noexcept { return this == &other; }
  /// Different objects.
  bool operator!=(const error_category& other) const noexcept { return this != &other; }
};

/// Operating-system error numbers: Win32 error codes and the run-time library's errno values alike.
KELTO_SYSTEM_API const error_category& system_category() noexcept;

/// The standard library's view of a collection category: a std::error_category whose name and
/// texts are those of the collection's category.
///
/// There is one per category in each module (program or DLL), so std::error_codes made from the
/// same category in one module compare equal.
class std_category final : public std::error_category {
 public:
  /// Answers for `category`, which outlives this object.
  explicit std_category(const system::error_category& category) noexcept : category_(&category) {}

  /// The collection's category this one answers for.
  const system::error_category& category() const noexcept { return *category_; }

  /// The collection category's name.
  const char* name() const noexcept override { return category_->name(); }

  /// The collection category's text for `value`.
  std::string message(int value) const override { return category_->message(value); }

  /// For the operating-system category, the condition the standard system category gives the
  /// same value, so codes compare with std::errc; a condition of this category otherwise.
  ///
  /// Outside Windows, the few Windows values the collection reports for memory and argument
  /// failures compare with their std::errc counterparts, not with the errno of the same number.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (category_ == &system_category()) {
#if !defined(_WIN32)
      switch (value) {
        case 8:  // ERROR_NOT_ENOUGH_MEMORY
          return std::make_error_condition(std::errc::not_enough_memory);
        case 50:  // ERROR_NOT_SUPPORTED
          return std::make_error_condition(std::errc::operation_not_supported);
        case 87:  // ERROR_INVALID_PARAMETER
          return std::make_error_condition(std::errc::invalid_argument);
        case 487:  // ERROR_INVALID_ADDRESS
          return std::make_error_condition(std::errc::bad_address);
        default:
          break;
      }
#endif
      return std::system_category().default_error_condition(value);
    }
    return std::error_condition(value, *this);
  }

 private:
  const system::error_category* category_;
};

/// The std::error_category that stands for `category`; the same object on every call in one
/// module.
inline const std::error_category& to_std_category(const error_category& category) {
  if (&category == &system_category()) {
    static const std_category system(system_category());
    return system;
  }
  // Other categories are registered on first use and live until the program ends.
  static std::mutex lock;
  static std::map<const error_category*, std::unique_ptr<std_category>> known;
  const std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<std_category>& entry = known[&category];
  if (!entry) entry = std::make_unique<std_category>(category);
  return *entry;
}

/// An error value (0 is success) and the category that gives it meaning.
class error_code {
 public:
  /// Success in the operating-system category.
  error_code() noexcept : value_(0), category_(&system_category()) {}
  /// `value` in `category`.
  error_code(int value, const error_category& category) noexcept
      : value_(value), category_(&category) {}

  /// Holds `value` in `category` from now on.
  void assign(int value, const error_category& category) noexcept {
    value_ = value;
    category_ = &category;
  }
  /// Success in the operating-system category.
  void clear() noexcept { assign(0, system_category()); }

  /// The error value.
  int value() const noexcept { return value_; }
  /// The category.
  const error_category& category() const noexcept { return *category_; }
  /// The category's text for the value.
  std::string message() const { return category_->message(value_); }
  /// True for a failure (a value other than 0).
  explicit operator bool() const noexcept { return value_ != 0; }

  /// The same value in the standard library's terms: `std::error_code e(code);` works, and the
  /// result compares and prints with the standard facilities.
  operator std::error_code() const { return std::error_code(value_, to_std_category(*category_)); }

  /// Same value in the same category.
  friend bool operator==(const error_code& a, const error_code& b) noexcept {
    return a.value_ == b.value_ && a.category_ == b.category_;
  }
  /// Not the same value in the same category.
  friend bool operator!=(const error_code& a, const error_code& b) noexcept { return !(a == b); }

 private:
  std::int32_t value_;
  const error_category* category_;
};

}  // namespace kelto::system

namespace kelto {

/// The throw marker: operations given this reference throw system_error instead of storing the
/// failure. It is never read or written; only its address (8) is compared.
inline system::error_code& throw_on_error() noexcept {
  return *reinterpret_cast<system::error_code*>(static_cast<std::uintptr_t>(8));
}

namespace system::detail {
inline bool is_throw_marker(const error_code& ec) noexcept {
  return &ec == &kelto::throw_on_error();
}
}  // namespace system::detail

}  // namespace kelto

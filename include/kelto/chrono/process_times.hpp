// process_times<Rep>: the real, user and system counts of a process read at once; the count type
// of process_cpu_clock. It behaves as a number field by field, so durations and time points over
// it add, subtract, scale and convert like any other.
#pragma once

#include <limits>
#include <ostream>
#include <tuple>
#include <type_traits>

#include "kelto/chrono/duration.hpp"

namespace kelto::chrono {

/// The real, user and system counts of a process read at once; arithmetic works field by field.
template <class Rep>
struct process_times {
  using rep = Rep;  ///< Type of each count.

  Rep real{};    ///< Real (wall) time.
  Rep user{};    ///< User-mode processor time.
  Rep system{};  ///< Kernel-mode processor time.

  constexpr process_times() = default;
  /// The three counts given.
  constexpr process_times(Rep real_count, Rep user_count, Rep system_count)
      : real(real_count), user(user_count), system(system_count) {}
  /// The same count in all three fields: what scaling by a number means field by field.
  constexpr explicit process_times(Rep all) : real(all), user(all), system(all) {}
  /// Converts each field of process times with another count type.
  template <class Rep2,
            std::enable_if_t<std::is_convertible_v<const Rep2&, Rep> && !std::is_same_v<Rep2, Rep>,
                             int> = 0>
  constexpr process_times(const process_times<Rep2>& other)
      : real(static_cast<Rep>(other.real)),
        user(static_cast<Rep>(other.user)),
        system(static_cast<Rep>(other.system)) {}

  /// Every field negated.
  constexpr process_times operator-() const { return {-real, -user, -system}; }
  /// Adds `p` field by field; returns this object.
  constexpr process_times& operator+=(const process_times& p) {
    real += p.real;
    user += p.user;
    system += p.system;
    return *this;
  }
  /// Subtracts `p` field by field; returns this object.
  constexpr process_times& operator-=(const process_times& p) {
    real -= p.real;
    user -= p.user;
    system -= p.system;
    return *this;
  }
  /// Multiplies by `p` field by field; returns this object.
  constexpr process_times& operator*=(const process_times& p) {
    real *= p.real;
    user *= p.user;
    system *= p.system;
    return *this;
  }
  /// Divides by `p` field by field; returns this object.
  constexpr process_times& operator/=(const process_times& p) {
    real /= p.real;
    user /= p.user;
    system /= p.system;
    return *this;
  }
  /// Remainder modulo `p` field by field; returns this object.
  constexpr process_times& operator%=(const process_times& p) {
    real %= p.real;
    user %= p.user;
    system %= p.system;
    return *this;
  }
  /// Adds one to every field; returns this object.
  constexpr process_times& operator++() {
    ++real;
    ++user;
    ++system;
    return *this;
  }
  /// Adds one to every field; returns the value before.
  constexpr process_times operator++(int) {
    process_times old = *this;
    ++*this;
    return old;
  }
  /// Subtracts one from every field; returns this object.
  constexpr process_times& operator--() {
    --real;
    --user;
    --system;
    return *this;
  }
  /// Subtracts one from every field; returns the value before.
  constexpr process_times operator--(int) {
    process_times old = *this;
    --*this;
    return old;
  }
};

/// Field-by-field sum.
template <class Rep>
constexpr process_times<Rep> operator+(process_times<Rep> a, const process_times<Rep>& b) {
  return a += b;
}
/// Field-by-field difference.
template <class Rep>
constexpr process_times<Rep> operator-(process_times<Rep> a, const process_times<Rep>& b) {
  return a -= b;
}
/// Field-by-field product.
template <class Rep>
constexpr process_times<Rep> operator*(process_times<Rep> a, const process_times<Rep>& b) {
  return a *= b;
}
/// Field-by-field quotient.
template <class Rep>
constexpr process_times<Rep> operator/(process_times<Rep> a, const process_times<Rep>& b) {
  return a /= b;
}
/// Field-by-field remainder.
template <class Rep>
constexpr process_times<Rep> operator%(process_times<Rep> a, const process_times<Rep>& b) {
  return a %= b;
}

/// True when all three fields are equal.
template <class Rep>
constexpr bool operator==(const process_times<Rep>& a, const process_times<Rep>& b) {
  return a.real == b.real && a.user == b.user && a.system == b.system;
}
/// True when any field differs.
template <class Rep>
constexpr bool operator!=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(a == b);
}
/// Ordered field by field in declaration order (real, then user, then system).
template <class Rep>
constexpr bool operator<(const process_times<Rep>& a, const process_times<Rep>& b) {
  return std::tie(a.real, a.user, a.system) < std::tie(b.real, b.user, b.system);
}
/// b < a, in the order of operator<.
template <class Rep>
constexpr bool operator>(const process_times<Rep>& a, const process_times<Rep>& b) {
  return b < a;
}
/// !(b < a), in the order of operator<.
template <class Rep>
constexpr bool operator<=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(b < a);
}
/// !(a < b), in the order of operator<.
template <class Rep>
constexpr bool operator>=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(a < b);
}

/// Written as {real;user;system}.
template <class CharT, class Traits, class Rep>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                              const process_times<Rep>& p) {
  return os << CharT('{') << p.real << CharT(';') << p.user << CharT(';') << p.system << CharT('}');
}

/// Zero, smallest and largest process times: the value of Rep in all three fields.
template <class Rep>
struct duration_values<process_times<Rep>> {
  /// All fields 0.
  static constexpr process_times<Rep> zero() noexcept { return process_times<Rep>(Rep(0)); }
  /// All fields at duration_values<Rep>::min().
  static constexpr process_times<Rep> min() noexcept {
    return process_times<Rep>(duration_values<Rep>::min());
  }
  /// All fields at duration_values<Rep>::max().
  static constexpr process_times<Rep> max() noexcept {
    return process_times<Rep>(duration_values<Rep>::max());
  }
};

/// Process times hold fractions of a tick exactly when Rep does.
template <class Rep>
struct treat_as_floating_point<process_times<Rep>> : treat_as_floating_point<Rep> {};

}  // namespace kelto::chrono

namespace kelto::chrono::detail {

// The common type of process times and a plain number, and nothing for anything else, so that a
// question about an unrelated type fails softly.
template <class Rep1, class Rep2, bool = std::is_arithmetic_v<Rep2>>
struct process_times_common {};
template <class Rep1, class Rep2>
struct process_times_common<Rep1, Rep2, true> {
  using type = process_times<std::common_type_t<Rep1, Rep2>>;
};

}  // namespace kelto::chrono::detail

namespace std {

/// Common type of two process times: process times of the common count type.
template <class Rep1, class Rep2>
struct common_type<kelto::chrono::process_times<Rep1>, kelto::chrono::process_times<Rep2>> {
  /// process_times of the common count type.
  using type = kelto::chrono::process_times<common_type_t<Rep1, Rep2>>;
};
/// Common type of process times and a plain number; none for any other type.
template <class Rep1, class Rep2>
struct common_type<kelto::chrono::process_times<Rep1>, Rep2>
    : kelto::chrono::detail::process_times_common<Rep1, Rep2> {};
/// Common type of a plain number and process times; none for any other type.
template <class Rep1, class Rep2>
struct common_type<Rep1, kelto::chrono::process_times<Rep2>>
    : kelto::chrono::detail::process_times_common<Rep2, Rep1> {};

}  // namespace std

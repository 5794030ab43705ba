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

template <class Rep>
struct process_times {
  using rep = Rep;

  Rep real{};
  Rep user{};
  Rep system{};

  constexpr process_times() = default;
  constexpr process_times(Rep real_count, Rep user_count, Rep system_count)
      : real(real_count), user(user_count), system(system_count) {}
  // The same count in all three fields: what scaling by a number means field by field.
  constexpr explicit process_times(Rep all) : real(all), user(all), system(all) {}
  template <class Rep2,
            std::enable_if_t<std::is_convertible_v<const Rep2&, Rep> && !std::is_same_v<Rep2, Rep>,
                             int> = 0>
  constexpr process_times(const process_times<Rep2>& other)
      : real(static_cast<Rep>(other.real)),
        user(static_cast<Rep>(other.user)),
        system(static_cast<Rep>(other.system)) {}

  constexpr process_times operator-() const { return {-real, -user, -system}; }
  constexpr process_times& operator+=(const process_times& p) {
    real += p.real;
    user += p.user;
    system += p.system;
    return *this;
  }
  constexpr process_times& operator-=(const process_times& p) {
    real -= p.real;
    user -= p.user;
    system -= p.system;
    return *this;
  }
  constexpr process_times& operator*=(const process_times& p) {
    real *= p.real;
    user *= p.user;
    system *= p.system;
    return *this;
  }
  constexpr process_times& operator/=(const process_times& p) {
    real /= p.real;
    user /= p.user;
    system /= p.system;
    return *this;
  }
  constexpr process_times& operator%=(const process_times& p) {
    real %= p.real;
    user %= p.user;
    system %= p.system;
    return *this;
  }
  constexpr process_times& operator++() {
    ++real;
    ++user;
    ++system;
    return *this;
  }
  constexpr process_times operator++(int) {
    process_times old = *this;
    ++*this;
    return old;
  }
  constexpr process_times& operator--() {
    --real;
    --user;
    --system;
    return *this;
  }
  constexpr process_times operator--(int) {
    process_times old = *this;
    --*this;
    return old;
  }
};

template <class Rep>
constexpr process_times<Rep> operator+(process_times<Rep> a, const process_times<Rep>& b) {
  return a += b;
}
template <class Rep>
constexpr process_times<Rep> operator-(process_times<Rep> a, const process_times<Rep>& b) {
  return a -= b;
}
template <class Rep>
constexpr process_times<Rep> operator*(process_times<Rep> a, const process_times<Rep>& b) {
  return a *= b;
}
template <class Rep>
constexpr process_times<Rep> operator/(process_times<Rep> a, const process_times<Rep>& b) {
  return a /= b;
}
template <class Rep>
constexpr process_times<Rep> operator%(process_times<Rep> a, const process_times<Rep>& b) {
  return a %= b;
}

template <class Rep>
constexpr bool operator==(const process_times<Rep>& a, const process_times<Rep>& b) {
  return a.real == b.real && a.user == b.user && a.system == b.system;
}
template <class Rep>
constexpr bool operator!=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(a == b);
}
// Ordered field by field in declaration order (real, then user, then system).
template <class Rep>
constexpr bool operator<(const process_times<Rep>& a, const process_times<Rep>& b) {
  return std::tie(a.real, a.user, a.system) < std::tie(b.real, b.user, b.system);
}
template <class Rep>
constexpr bool operator>(const process_times<Rep>& a, const process_times<Rep>& b) {
  return b < a;
}
template <class Rep>
constexpr bool operator<=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(b < a);
}
template <class Rep>
constexpr bool operator>=(const process_times<Rep>& a, const process_times<Rep>& b) {
  return !(a < b);
}

// Written as {real;user;system}.
template <class CharT, class Traits, class Rep>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                              const process_times<Rep>& p) {
  return os << CharT('{') << p.real << CharT(';') << p.user << CharT(';') << p.system << CharT('}');
}

template <class Rep>
struct duration_values<process_times<Rep>> {
  static constexpr process_times<Rep> zero() noexcept { return process_times<Rep>(Rep(0)); }
  static constexpr process_times<Rep> min() noexcept {
    return process_times<Rep>(duration_values<Rep>::min());
  }
  static constexpr process_times<Rep> max() noexcept {
    return process_times<Rep>(duration_values<Rep>::max());
  }
};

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

template <class Rep1, class Rep2>
struct common_type<kelto::chrono::process_times<Rep1>, kelto::chrono::process_times<Rep2>> {
  using type = kelto::chrono::process_times<common_type_t<Rep1, Rep2>>;
};
template <class Rep1, class Rep2>
struct common_type<kelto::chrono::process_times<Rep1>, Rep2>
    : kelto::chrono::detail::process_times_common<Rep1, Rep2> {};
template <class Rep1, class Rep2>
struct common_type<Rep1, kelto::chrono::process_times<Rep2>>
    : kelto::chrono::detail::process_times_common<Rep2, Rep1> {};

}  // namespace std

// Compile-time rational numbers: ratio<Num, Den> is the fraction Num/Den in lowest terms with a
// positive denominator. Durations use it for their period in seconds.
#pragma once

#include <cstdint>
#include <ratio>
#include <type_traits>

namespace kelto {

namespace ratio_detail {

constexpr std::intmax_t abs(std::intmax_t x) noexcept { return x < 0 ? -x : x; }
constexpr std::intmax_t sign(std::intmax_t x) noexcept { return x < 0 ? -1 : 1; }
constexpr std::intmax_t gcd(std::intmax_t a, std::intmax_t b) noexcept {
  a = abs(a);
  b = abs(b);
  while (b != 0) {
    const std::intmax_t r = a % b;
    a = b;
    b = r;
  }
  return a == 0 ? 1 : a;
}
// Overflow stops compilation: the throw is not a constant expression.
// Plain comparisons rather than compiler builtins: this header is compiled by users' compilers.
constexpr std::intmax_t checked_multiply(std::intmax_t a, std::intmax_t b) {
  if (a != 0 && b != 0) {
    const bool fits = (a > 0) == (b > 0) ? (a > 0 ? a <= INTMAX_MAX / b : a >= INTMAX_MAX / b)
                                         : (a > 0 ? b >= INTMAX_MIN / a : a >= INTMAX_MIN / b);
    if (!fits) throw "ratio arithmetic overflows intmax_t";
  }
  return a * b;
}
constexpr std::intmax_t checked_add(std::intmax_t a, std::intmax_t b) {
  if (b > 0 ? a > INTMAX_MAX - b : a < INTMAX_MIN - b) throw "ratio arithmetic overflows intmax_t";
  return a + b;
}

}  // namespace ratio_detail

/// The compile-time fraction Num/Den, kept in lowest terms with a positive denominator. A zero
/// denominator or a term of INTMAX_MIN does not compile.
template <std::intmax_t Num, std::intmax_t Den = 1>
class ratio {
  static_assert(Den != 0, "ratio with a zero denominator");
  static_assert(Num != INTMAX_MIN && Den != INTMAX_MIN, "ratio term out of range");
  static constexpr std::intmax_t divisor = ratio_detail::gcd(Num, Den);

 public:
  /// Numerator in lowest terms, carrying the sign of the fraction.
  static constexpr std::intmax_t num =
      ratio_detail::sign(Num) * ratio_detail::sign(Den) * ratio_detail::abs(Num) / divisor;
  /// Denominator in lowest terms, always positive.
  static constexpr std::intmax_t den = ratio_detail::abs(Den) / divisor;
  /// The same fraction in its reduced form, ratio<num, den>.
  using type = ratio<num, den>;
};

/// True when T is a kelto::ratio.
template <class T>
struct is_ratio : std::false_type {};
template <std::intmax_t N, std::intmax_t D>
struct is_ratio<ratio<N, D>> : std::true_type {};

namespace ratio_detail {

/// Product of two ratios, reduced before multiplying; overflow does not compile.
template <class R1, class R2>
struct multiply {
  /// Common factor of R1's numerator and R2's denominator.
  static constexpr std::intmax_t g1 = gcd(R1::num, R2::den);
  /// Common factor of R2's numerator and R1's denominator.
  static constexpr std::intmax_t g2 = gcd(R2::num, R1::den);
  /// The product R1 * R2.
  using type = typename ratio<checked_multiply(R1::num / g1, R2::num / g2),
                              checked_multiply(R1::den / g2, R2::den / g1)>::type;
};

/// Sum of two ratios over the least common denominator; overflow does not compile.
template <class R1, class R2>
struct add {
  /// Common factor of the two denominators.
  static constexpr std::intmax_t g = gcd(R1::den, R2::den);
  /// The sum R1 + R2.
  using type = typename ratio<checked_add(checked_multiply(R1::num, R2::den / g),
                                          checked_multiply(R2::num, R1::den / g)),
                              checked_multiply(R1::den, R2::den / g)>::type;
};

}  // namespace ratio_detail

/// R1 * R2 as a reduced ratio; overflow of intmax_t does not compile.
template <class R1, class R2>
using ratio_multiply = typename ratio_detail::multiply<R1, R2>::type;
/// R1 / R2 as a reduced ratio; overflow of intmax_t does not compile.
template <class R1, class R2>
using ratio_divide = ratio_multiply<R1, ratio<R2::den, R2::num>>;
/// R1 + R2 as a reduced ratio; overflow of intmax_t does not compile.
template <class R1, class R2>
using ratio_add = typename ratio_detail::add<R1, R2>::type;
/// R1 - R2 as a reduced ratio; overflow of intmax_t does not compile.
template <class R1, class R2>
using ratio_subtract = ratio_add<R1, ratio<-R2::num, R2::den>>;

/// R1 == R2 (both are kept reduced, so the terms are compared).
template <class R1, class R2>
struct ratio_equal : std::bool_constant<R1::num == R2::num && R1::den == R2::den> {};
/// R1 != R2.
template <class R1, class R2>
struct ratio_not_equal : std::bool_constant<!ratio_equal<R1, R2>::value> {};

namespace ratio_detail {
// __extension__ keeps -Wpedantic quiet about the non-standard type in users' builds.
__extension__ typedef __int128 wide_int;
// Cross multiplication in 128 bits is exact for every pair of terms (denominators are positive).
constexpr bool less(std::intmax_t n1, std::intmax_t d1, std::intmax_t n2,
                    std::intmax_t d2) noexcept {
  return static_cast<wide_int>(n1) * d2 < static_cast<wide_int>(n2) * d1;
}
}  // namespace ratio_detail

/// R1 < R2, exactly for any terms.
template <class R1, class R2>
struct ratio_less : std::bool_constant<ratio_detail::less(R1::num, R1::den, R2::num, R2::den)> {};

/// The same fraction as the standard library's ratio type.
template <class R>
using to_std_ratio = std::ratio<R::num, R::den>;

/// 10^-18.
using atto = ratio<1, 1000000000000000000>;
/// 10^-15.
using femto = ratio<1, 1000000000000000>;
/// 10^-12.
using pico = ratio<1, 1000000000000>;
/// 10^-9.
using nano = ratio<1, 1000000000>;
/// 10^-6.
using micro = ratio<1, 1000000>;
/// 10^-3.
using milli = ratio<1, 1000>;
/// 10^-2.
using centi = ratio<1, 100>;
/// 10^-1.
using deci = ratio<1, 10>;
/// 10^1.
using deca = ratio<10, 1>;
/// 10^2.
using hecto = ratio<100, 1>;
/// 10^3.
using kilo = ratio<1000, 1>;
/// 10^6.
using mega = ratio<1000000, 1>;
/// 10^9.
using giga = ratio<1000000000, 1>;
/// 10^12.
using tera = ratio<1000000000000, 1>;
/// 10^15.
using peta = ratio<1000000000000000, 1>;
/// 10^18.
using exa = ratio<1000000000000000000, 1>;

}  // namespace kelto

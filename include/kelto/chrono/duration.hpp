// duration<Rep, Period>: one count of Rep in units of Period seconds; time_point<Clock, Duration>:
// one duration from the clock's epoch. Header-only, constexpr throughout, with the arithmetic,
// comparisons and period conversions of the standard library's chrono types, and conversions to
// and from std::chrono durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kelto/ratio.hpp"

namespace kelto::chrono {

template <class Rep, class Period = ratio<1>>
class duration;

/// True when T is a kelto::chrono::duration.
template <class T>
struct is_duration : std::false_type {};
template <class Rep, class Period>
struct is_duration<duration<Rep, Period>> : std::true_type {};

/// True when a count of Rep may hold fractions of a tick, so conversions need not truncate.
template <class Rep>
struct treat_as_floating_point : std::is_floating_point<Rep> {};

/// The zero, smallest and largest counts a duration of Rep uses.
template <class Rep>
struct duration_values {
  /// A count of 0.
  static constexpr Rep zero() noexcept { return Rep(0); }
  /// The lowest value of Rep (the most negative one for floating-point types).
  static constexpr Rep min() noexcept { return std::numeric_limits<Rep>::lowest(); }
  /// The largest value of Rep.
  static constexpr Rep max() noexcept { return std::numeric_limits<Rep>::max(); }
};

}  // namespace kelto::chrono

namespace std {

/// Common type of two durations: the common count type, with a period that divides both periods
/// exactly (the gcd of the numerators over the lcm of the denominators).
template <class Rep1, class Period1, class Rep2, class Period2>
struct common_type<kelto::chrono::duration<Rep1, Period1>, kelto::chrono::duration<Rep2, Period2>> {
  /// The duration both convert to without loss.
  using type = kelto::chrono::duration<
      common_type_t<Rep1, Rep2>,
      typename kelto::ratio<kelto::ratio_detail::gcd(Period1::num, Period2::num),
                            kelto::ratio_detail::checked_multiply(
                                Period1::den / kelto::ratio_detail::gcd(Period1::den, Period2::den),
                                Period2::den)>::type>;
};

}  // namespace std

namespace kelto::chrono {

namespace detail {

template <class From, class To>
struct is_exact_conversion
    : std::bool_constant<treat_as_floating_point<typename To::rep>::value ||
                         (ratio_divide<typename From::period, typename To::period>::den == 1 &&
                          !treat_as_floating_point<typename From::rep>::value)> {};

}  // namespace detail

/// Converts d to ToDuration's period, truncating toward zero for integral counts. The arithmetic
/// runs in the common type of both counts and intmax_t, so no intermediate step narrows.
template <class ToDuration, class Rep, class Period,
          std::enable_if_t<is_duration<ToDuration>::value, int> = 0>
constexpr ToDuration duration_cast(const duration<Rep, Period>& d) {
  using to_rep = typename ToDuration::rep;
  using factor = ratio_divide<Period, typename ToDuration::period>;
  using common = std::common_type_t<to_rep, Rep, std::intmax_t>;
  if constexpr (factor::num == 1 && factor::den == 1) {
    return ToDuration(static_cast<to_rep>(d.count()));
  } else if constexpr (factor::den == 1) {
    return ToDuration(
        static_cast<to_rep>(static_cast<common>(d.count()) * static_cast<common>(factor::num)));
  } else if constexpr (factor::num == 1) {
    return ToDuration(
        static_cast<to_rep>(static_cast<common>(d.count()) / static_cast<common>(factor::den)));
  } else {
    return ToDuration(
        static_cast<to_rep>(static_cast<common>(d.count()) * static_cast<common>(factor::num) /
                            static_cast<common>(factor::den)));
  }
}

/// A length of time: a count of Rep ticks of Period seconds each (Period a positive kelto::ratio).
template <class Rep, class Period>
class duration {
  static_assert(is_ratio<Period>::value, "the period of a duration is a kelto::ratio");
  static_assert(Period::num > 0, "the period of a duration is positive");

 public:
  using rep = Rep;                       ///< Type of the tick count.
  using period = typename Period::type;  ///< Length of one tick in seconds, reduced.

  constexpr duration() = default;
  /// From a count; a floating-point count only into a floating-point duration.
  template <class Rep2, std::enable_if_t<std::is_convertible_v<const Rep2&, rep> &&
                                             (treat_as_floating_point<rep>::value ||
                                              !treat_as_floating_point<Rep2>::value),
                                         int> = 0>
  constexpr explicit duration(const Rep2& count) : count_(static_cast<rep>(count)) {}
  /// From another duration, implicitly only where nothing is lost; duration_cast otherwise.
  template <class Rep2, class Period2,
            std::enable_if_t<detail::is_exact_conversion<duration<Rep2, Period2>, duration>::value,
                             int> = 0>
  constexpr duration(const duration<Rep2, Period2>& d)
      : count_(duration_cast<duration>(d).count()) {}
  /// From a std::chrono duration, under the same rule.
  template <
      class Rep2, std::intmax_t Num, std::intmax_t Den,
      std::enable_if_t<
          detail::is_exact_conversion<duration<Rep2, ratio<Num, Den>>, duration>::value, int> = 0>
  constexpr duration(const std::chrono::duration<Rep2, std::ratio<Num, Den>>& d)
      : count_(duration_cast<duration>(duration<Rep2, ratio<Num, Den>>(d.count())).count()) {}

  /// To a std::chrono duration, implicitly only where nothing is lost.
  template <
      class Rep2, std::intmax_t Num, std::intmax_t Den,
      std::enable_if_t<
          detail::is_exact_conversion<duration, duration<Rep2, ratio<Num, Den>>>::value, int> = 0>
  constexpr operator std::chrono::duration<Rep2, std::ratio<Num, Den>>() const {
    return std::chrono::duration<Rep2, std::ratio<Num, Den>>(
        duration_cast<duration<Rep2, ratio<Num, Den>>>(*this).count());
  }

  /// Number of ticks.
  constexpr rep count() const { return count_; }

  /// A duration of zero ticks.
  static constexpr duration zero() noexcept { return duration(duration_values<rep>::zero()); }
  /// The most negative duration (duration_values<rep>::min() ticks).
  static constexpr duration min() noexcept { return duration(duration_values<rep>::min()); }
  /// The longest duration (duration_values<rep>::max() ticks).
  static constexpr duration max() noexcept { return duration(duration_values<rep>::max()); }

  /// A copy of this duration.
  constexpr std::common_type_t<duration> operator+() const { return *this; }
  /// The negated duration.
  constexpr std::common_type_t<duration> operator-() const { return duration(-count_); }
  /// Adds one tick; returns this duration.
  constexpr duration& operator++() {
    ++count_;
    return *this;
  }
  /// Adds one tick; returns the value before.
  constexpr duration operator++(int) { return duration(count_++); }
  /// Removes one tick; returns this duration.
  constexpr duration& operator--() {
    --count_;
    return *this;
  }
  /// Removes one tick; returns the value before.
  constexpr duration operator--(int) { return duration(count_--); }
  /// Adds `d`; returns this duration.
  constexpr duration& operator+=(const duration& d) {
    count_ += d.count();
    return *this;
  }
  /// Subtracts `d`; returns this duration.
  constexpr duration& operator-=(const duration& d) {
    count_ -= d.count();
    return *this;
  }
  /// Multiplies the count by `r`; returns this duration.
  constexpr duration& operator*=(const rep& r) {
    count_ *= r;
    return *this;
  }
  /// Divides the count by `r`; returns this duration.
  constexpr duration& operator/=(const rep& r) {
    count_ /= r;
    return *this;
  }
  /// Replaces the count by its remainder modulo `r`; returns this duration.
  constexpr duration& operator%=(const rep& r) {
    count_ %= r;
    return *this;
  }
  /// Replaces the count by its remainder modulo `d`'s count; returns this duration.
  constexpr duration& operator%=(const duration& d) {
    count_ %= d.count();
    return *this;
  }

 private:
  rep count_{};
};

/// The same count and period as a std::chrono duration.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, to_std_ratio<Period>> to_std_duration(
    const duration<Rep, Period>& d) {
  return std::chrono::duration<Rep, to_std_ratio<Period>>(d.count());
}

/// Sum of two durations in their common type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>> operator+(
    const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(common(a).count() + common(b).count());
}

/// Difference of two durations in their common type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>> operator-(
    const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(common(a).count() - common(b).count());
}

namespace detail {
template <class Rep1, class Rep2, bool = is_duration<Rep2>::value>
struct scalar_common {};
template <class Rep1, class Rep2>
struct scalar_common<Rep1, Rep2, false> {
  using common = std::common_type_t<Rep1, Rep2>;
  using type = std::enable_if_t<std::is_convertible_v<const Rep2&, common>, common>;
};
template <class Rep1, class Rep2>
using scalar_common_t = typename scalar_common<Rep1, Rep2>::type;
}  // namespace detail

/// The duration `d` scaled by the number `r`, in the common count type.
template <class Rep1, class Period, class Rep2>
constexpr duration<detail::scalar_common_t<Rep1, Rep2>, Period> operator*(
    const duration<Rep1, Period>& d, const Rep2& r) {
  using common = detail::scalar_common_t<Rep1, Rep2>;
  return duration<common, Period>(static_cast<common>(d.count()) * static_cast<common>(r));
}

/// The duration `d` scaled by the number `r`, in the common count type.
template <class Rep1, class Rep2, class Period>
constexpr duration<detail::scalar_common_t<Rep2, Rep1>, Period> operator*(
    const Rep1& r, const duration<Rep2, Period>& d) {
  return d * r;
}

/// The duration `d` divided by the number `r`, in the common count type.
template <class Rep1, class Period, class Rep2>
constexpr duration<detail::scalar_common_t<Rep1, Rep2>, Period> operator/(
    const duration<Rep1, Period>& d, const Rep2& r) {
  using common = detail::scalar_common_t<Rep1, Rep2>;
  return duration<common, Period>(static_cast<common>(d.count()) / static_cast<common>(r));
}

/// How many times `b` fits in `a`: a plain number, compared in the common duration type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr std::common_type_t<Rep1, Rep2> operator/(const duration<Rep1, Period1>& a,
                                                   const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(a).count() / common(b).count();
}

/// Remainder of the count of `d` modulo the number `r`.
template <class Rep1, class Period, class Rep2>
constexpr duration<detail::scalar_common_t<Rep1, Rep2>, Period> operator%(
    const duration<Rep1, Period>& d, const Rep2& r) {
  using common = detail::scalar_common_t<Rep1, Rep2>;
  return duration<common, Period>(static_cast<common>(d.count()) % static_cast<common>(r));
}

/// Remainder of `a` modulo `b` in their common type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>> operator%(
    const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(common(a).count() % common(b).count());
}

/// True when the durations are equal in their common type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator==(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(a).count() == common(b).count();
}
/// True when the durations differ.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator!=(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  return !(a == b);
}
/// True when `a` is shorter than `b`, compared in their common type.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator<(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  using common = std::common_type_t<duration<Rep1, Period1>, duration<Rep2, Period2>>;
  return common(a).count() < common(b).count();
}
/// True when `a` is longer than `b`.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator>(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  return b < a;
}
/// True when `a` is not longer than `b`.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator<=(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  return !(b < a);
}
/// True when `a` is not shorter than `b`.
template <class Rep1, class Period1, class Rep2, class Period2>
constexpr bool operator>=(const duration<Rep1, Period1>& a, const duration<Rep2, Period2>& b) {
  return !(a < b);
}

/// Rounding conversions for integral counts: floor toward negative infinity, ceil toward positive
/// infinity, round to the nearest with ties to even. This one is floor.
template <class ToDuration, class Rep, class Period,
          std::enable_if_t<is_duration<ToDuration>::value, int> = 0>
constexpr ToDuration floor(const duration<Rep, Period>& d) {
  ToDuration t = duration_cast<ToDuration>(d);
  if (t > d) --t;
  return t;
}
/// Converts d to ToDuration, rounding toward positive infinity.
template <class ToDuration, class Rep, class Period,
          std::enable_if_t<is_duration<ToDuration>::value, int> = 0>
constexpr ToDuration ceil(const duration<Rep, Period>& d) {
  ToDuration t = duration_cast<ToDuration>(d);
  if (t < d) ++t;
  return t;
}
/// Converts d to an integral ToDuration, rounding to the nearest with ties to even.
template <class ToDuration, class Rep, class Period,
          std::enable_if_t<is_duration<ToDuration>::value &&
                               !treat_as_floating_point<typename ToDuration::rep>::value,
                           int> = 0>
constexpr ToDuration round(const duration<Rep, Period>& d) {
  const ToDuration lower = floor<ToDuration>(d);
  const ToDuration upper = lower + ToDuration(1);
  const auto below = d - lower;
  const auto above = upper - d;
  if (below < above) return lower;
  if (above < below) return upper;
  return lower.count() % 2 == 0 ? lower : upper;
}
/// The absolute value of a duration with a signed count.
template <class Rep, class Period, std::enable_if_t<std::numeric_limits<Rep>::is_signed, int> = 0>
constexpr duration<Rep, Period> abs(const duration<Rep, Period>& d) {
  return d >= duration<Rep, Period>::zero() ? d : -d;
}

/// Nanoseconds, 64-bit signed.
using nanoseconds = duration<std::int64_t, nano>;
/// Microseconds, 64-bit signed.
using microseconds = duration<std::int64_t, micro>;
/// Milliseconds, 64-bit signed.
using milliseconds = duration<std::int64_t, milli>;
/// Seconds, 64-bit signed.
using seconds = duration<std::int64_t>;
/// Minutes, 64-bit signed.
using minutes = duration<std::int64_t, ratio<60>>;
/// Hours, 64-bit signed.
using hours = duration<std::int64_t, ratio<3600>>;

/// A point in time on Clock: one duration from the clock's epoch.
template <class Clock, class Duration = typename Clock::duration>
class time_point {
  static_assert(is_duration<Duration>::value, "a time point holds a kelto::chrono::duration");

 public:
  using clock = Clock;                       ///< The clock this time is measured on.
  using duration = Duration;                 ///< Type of the time since the epoch.
  using rep = typename Duration::rep;        ///< Type of the tick count.
  using period = typename Duration::period;  ///< Length of one tick in seconds.

  /// The clock's epoch.
  constexpr time_point() : d_(duration::zero()) {}
  /// The epoch plus `d`.
  constexpr explicit time_point(const duration& d) : d_(d) {}
  /// From a time point of the same clock whose duration converts implicitly (without loss).
  template <class Duration2, std::enable_if_t<std::is_convertible_v<Duration2, duration>, int> = 0>
  constexpr time_point(const time_point<clock, Duration2>& t) : d_(t.time_since_epoch()) {}

  /// Time elapsed since the clock's epoch.
  constexpr duration time_since_epoch() const { return d_; }

  /// Moves this point later by `d`; returns it.
  constexpr time_point& operator+=(const duration& d) {
    d_ += d;
    return *this;
  }
  /// Moves this point earlier by `d`; returns it.
  constexpr time_point& operator-=(const duration& d) {
    d_ -= d;
    return *this;
  }

  /// The earliest representable point.
  static constexpr time_point min() noexcept { return time_point(duration::min()); }
  /// The latest representable point.
  static constexpr time_point max() noexcept { return time_point(duration::max()); }

 private:
  duration d_;
};

}  // namespace kelto::chrono

namespace std {

/// Common type of two time points of one clock: the time point of their durations' common type.
template <class Clock, class Duration1, class Duration2>
struct common_type<kelto::chrono::time_point<Clock, Duration1>,
                   kelto::chrono::time_point<Clock, Duration2>> {
  /// The time point both convert to without loss.
  using type = kelto::chrono::time_point<Clock, common_type_t<Duration1, Duration2>>;
};

}  // namespace std

namespace kelto::chrono {

/// Converts a time point to ToDuration's period with duration_cast (truncating toward zero).
template <class ToDuration, class Clock, class Duration,
          std::enable_if_t<is_duration<ToDuration>::value, int> = 0>
constexpr time_point<Clock, ToDuration> time_point_cast(const time_point<Clock, Duration>& t) {
  return time_point<Clock, ToDuration>(duration_cast<ToDuration>(t.time_since_epoch()));
}

/// The time point `d` after `t`.
template <class Clock, class Duration1, class Rep2, class Period2>
constexpr time_point<Clock, std::common_type_t<Duration1, duration<Rep2, Period2>>> operator+(
    const time_point<Clock, Duration1>& t, const duration<Rep2, Period2>& d) {
  using result = time_point<Clock, std::common_type_t<Duration1, duration<Rep2, Period2>>>;
  return result(t.time_since_epoch() + d);
}
/// The time point `d` after `t`.
template <class Rep1, class Period1, class Clock, class Duration2>
constexpr time_point<Clock, std::common_type_t<duration<Rep1, Period1>, Duration2>> operator+(
    const duration<Rep1, Period1>& d, const time_point<Clock, Duration2>& t) {
  return t + d;
}
/// The time point `d` before `t`.
template <class Clock, class Duration1, class Rep2, class Period2>
constexpr time_point<Clock, std::common_type_t<Duration1, duration<Rep2, Period2>>> operator-(
    const time_point<Clock, Duration1>& t, const duration<Rep2, Period2>& d) {
  using result = time_point<Clock, std::common_type_t<Duration1, duration<Rep2, Period2>>>;
  return result(t.time_since_epoch() - d);
}
/// Time from `b` to `a` on the same clock.
template <class Clock, class Duration1, class Duration2>
constexpr std::common_type_t<Duration1, Duration2> operator-(
    const time_point<Clock, Duration1>& a, const time_point<Clock, Duration2>& b) {
  return a.time_since_epoch() - b.time_since_epoch();
}

/// True when both points are the same time on the clock.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator==(const time_point<Clock, Duration1>& a,
                          const time_point<Clock, Duration2>& b) {
  return a.time_since_epoch() == b.time_since_epoch();
}
/// True when the points differ.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator!=(const time_point<Clock, Duration1>& a,
                          const time_point<Clock, Duration2>& b) {
  return !(a == b);
}
/// True when `a` is earlier than `b`.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator<(const time_point<Clock, Duration1>& a,
                         const time_point<Clock, Duration2>& b) {
  return a.time_since_epoch() < b.time_since_epoch();
}
/// True when `a` is later than `b`.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator>(const time_point<Clock, Duration1>& a,
                         const time_point<Clock, Duration2>& b) {
  return b < a;
}
/// True when `a` is not later than `b`.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator<=(const time_point<Clock, Duration1>& a,
                          const time_point<Clock, Duration2>& b) {
  return !(b < a);
}
/// True when `a` is not earlier than `b`.
template <class Clock, class Duration1, class Duration2>
constexpr bool operator>=(const time_point<Clock, Duration1>& a,
                          const time_point<Clock, Duration2>& b) {
  return !(a < b);
}

}  // namespace kelto::chrono

// ratio, duration, time_point and process_times: header-only arithmetic and conversions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "kelto/chrono/chrono.hpp"

namespace {

using namespace kelto::chrono;
using kelto::ratio;

// These checks run in the compiler, so a wrong term stops the build instead of failing a run;
// SUCCEED only gives the body something to execute. The reduced form has one spelling per value: a
// negative sign always moves to the numerator, and zero becomes 0/1.
TEST(Ratio, KeepsLowestTermsWithAPositiveDenominator) {
  static_assert(ratio<2, 4>::num == 1 && ratio<2, 4>::den == 2);
  static_assert(ratio<-3, -6>::num == 1 && ratio<-3, -6>::den == 2);
  static_assert(ratio<3, -6>::num == -1 && ratio<3, -6>::den == 2);
  static_assert(ratio<0, 5>::num == 0 && ratio<0, 5>::den == 1);
  // ratio<10, 20> and ratio<1, 2> are different types even though their num and den agree. Code
  // that compares or specialises on periods has to go through ::type.
  static_assert(std::is_same_v<ratio<10, 20>::type, ratio<1, 2>>);
  using product = kelto::ratio_multiply<ratio<1, 1000000000>, ratio<1000000000, 3>>;
  // The factor of 10^9 cancels between the two operands, leaving 1/3.
  static_assert(product::num == 1 && product::den == 3);
  using quotient = kelto::ratio_divide<ratio<1, 1000>, ratio<1, 1000000000>>;
  // Division multiplies by the inverse: 1/1000 times 10^9/1 is 1,000,000.
  static_assert(quotient::num == 1000000 && quotient::den == 1);
  using sum = kelto::ratio_add<ratio<1, 6>, ratio<1, 3>>;
  // 1/6 + 2/6 gives 3/6, which must still be reduced to 1/2.
  static_assert(sum::num == 1 && sum::den == 2);
  using difference = kelto::ratio_subtract<ratio<1, 6>, ratio<1, 3>>;
  static_assert(difference::num == -1 && difference::den == 6);
  // Terms near 2^63 compare exactly.
  static_assert(kelto::ratio_less<ratio<INT64_MAX - 1, INT64_MAX>,
                                  ratio<INT64_MAX - 2, INT64_MAX - 1>>::value == false);
  // The cross products here are close to 2^126 and differ by exactly 1, so neither 64-bit nor
  // floating-point arithmetic could order these two.
  static_assert(kelto::ratio_less<ratio<INT64_MAX - 2, INT64_MAX - 1>,
                                  ratio<INT64_MAX - 1, INT64_MAX>>::value);
  static_assert(std::is_same_v<kelto::to_std_ratio<kelto::nano>, std::nano>);
  SUCCEED();
}

// Every row is tried in both operand orders, and a refusal may be an exception of any type.
// Product and sum have separate flags because one can fit while the other does not: max * 1 fits,
// max + 1 does not.
TEST(Ratio, ArithmeticThatLeavesIntmaxIsRefused) {
  // Run at run time here: in a constant expression the refusal stops compilation.
  namespace rd = kelto::ratio_detail;
  struct row {
    std::intmax_t a;
    std::intmax_t b;
    bool product_fits;
    bool sum_fits;
  };
  const std::intmax_t max = INTMAX_MAX, min = INTMAX_MIN;
  // The rows sit on both sides of each limit. With max / 2 equal to 2^62 - 1, (max / 2 + 1) * 2 is
  // 2^63, one too large, while min / 2 * 2 lands exactly on min. min * -1 is refused because the
  // positive range is one shorter than the negative.
  const row rows[] = {
      {0, min, true, true},
      {max, 1, true, false},
      {max, 2, false, false},
      {max, -1, true, true},
      {min, 1, true, true},
      {min, -1, false, false},
      {-max, -1, true, true},
      {max / 2 + 1, 2, false, true},
      {max / 2, 2, true, true},
      {min / 2, 2, true, true},
      {min / 2 - 1, 2, false, true},
      {-(max / 2) - 1, -2, false, true},
      {-(max / 2), -2, true, true},
      {3037000500, 3037000500, false, true},  // just above the square root of 2^63
      {3037000499, -3037000499, true, true},
  };
  for (const row& r : rows) {
    // The swapped pair catches a check that tests only one operand's sign or size.
    for (const auto& [a, b] : {std::pair{r.a, r.b}, std::pair{r.b, r.a}}) {
      if (r.product_fits) {
        // The expected product is formed in unsigned arithmetic, which wraps instead of
        // overflowing. Converted back it equals the signed product, because only rows whose
        // product fits come here.
        EXPECT_EQ(rd::checked_multiply(a, b),
                  static_cast<std::intmax_t>(static_cast<std::uintmax_t>(a) *
                                             static_cast<std::uintmax_t>(b)))
            << a << " * " << b;
      } else {
        EXPECT_ANY_THROW(rd::checked_multiply(a, b)) << a << " * " << b;
      }
      if (r.sum_fits) {
        // Plain a + b is well defined here only because sum_fits has ruled out signed overflow.
        EXPECT_EQ(rd::checked_add(a, b), a + b) << a << " + " << b;
      } else {
        EXPECT_ANY_THROW(rd::checked_add(a, b)) << a << " + " << b;
      }
    }
  }
}

TEST(Duration, HoldsACountAndConvertsImplicitlyOnlyWithoutLoss) {
  // A constexpr object must be fully initialised, so this line compiles only if the default
  // constructor sets the count.
  constexpr nanoseconds zero_by_default;
  static_assert(zero_by_default.count() == 0);
  static_assert(milliseconds(7).count() == 7);
  // Going to a finer period multiplies by a whole number, so it is exact and implicit. The reverse
  // would have to divide and drop a remainder, so it needs duration_cast.
  static_assert(std::is_convertible_v<seconds, milliseconds>);
  static_assert(!std::is_convertible_v<milliseconds, seconds>);
  // A floating-point count can hold the fraction, so the coarser period does not block this
  // conversion.
  static_assert(std::is_convertible_v<milliseconds, duration<double>>);
  // A double cannot become an integer count even explicitly, since its fraction would vanish
  // unnoticed.
  static_assert(!std::is_constructible_v<seconds, double>);
  static_assert(std::is_constructible_v<duration<double>, int>);
  constexpr milliseconds from_seconds = seconds(3);
  static_assert(from_seconds.count() == 3000);
  EXPECT_EQ(nanoseconds::max().count(), INT64_MAX);
  EXPECT_EQ(nanoseconds::min().count(), INT64_MIN);
  EXPECT_EQ(nanoseconds::zero().count(), 0);
}

TEST(Duration, CastTruncatesTowardZeroAndRoundingCastsRoundAsNamed) {
  struct row {
    std::int64_t ms;
    std::int64_t cast, floor, ceil, round;
  };
  // The -1500 row tells all four apart from simple truncation: the exact value is -1.5, so cast
  // and ceil give -1, floor gives -2, and round picks the even neighbour -2. 2500 is also a tie,
  // and there the even neighbour is the lower one, 2.
  const row rows[] = {
      {1500, 1, 1, 2, 2}, {-1500, -1, -2, -1, -2}, {2500, 2, 2, 3, 2},  // ties to even
      {2499, 2, 2, 3, 2}, {-1, 0, -1, 0, 0},       {3000, 3, 3, 3, 3}, {0, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    const milliseconds d(r.ms);
    EXPECT_EQ(duration_cast<seconds>(d).count(), r.cast) << r.ms;
    EXPECT_EQ(kelto::chrono::floor<seconds>(d).count(), r.floor) << r.ms;
    EXPECT_EQ(kelto::chrono::ceil<seconds>(d).count(), r.ceil) << r.ms;
    EXPECT_EQ(kelto::chrono::round<seconds>(d).count(), r.round) << r.ms;
  }
  // Periods that are not powers of ten: 100 ns units into thirds of a second and back.
  using thirds = duration<std::int64_t, ratio<1, 3>>;
  // The factor is 3/10^7: 6666667 * 3 = 20000001, and dividing by 10^7 leaves 2. One unit less
  // would give 1.
  EXPECT_EQ(duration_cast<thirds>(duration<std::int64_t, ratio<1, 10000000>>(6666667)).count(), 2);
  // 10^9 / 3 is not whole, so the last third of a nanosecond is dropped.
  EXPECT_EQ(duration_cast<nanoseconds>(thirds(1)).count(), 333333333);
  // The intermediate product uses 64 bits, not the narrower count type.
  using short_ms = duration<std::int16_t, kelto::milli>;
  // The result still has to fit the narrow type: 30 s becomes 30000 ms, below the 16-bit limit of
  // 32767.
  EXPECT_EQ(duration_cast<short_ms>(duration<std::int16_t>(30)).count(), 30000);
  EXPECT_DOUBLE_EQ(duration_cast<duration<double>>(milliseconds(1500)).count(), 1.5);
  EXPECT_EQ(kelto::chrono::abs(milliseconds(-4)), milliseconds(4));
}

TEST(Duration, ArithmeticAndComparisonUseTheCommonPeriod) {
  const auto sum = milliseconds(1) + microseconds(1);
  // The finer period wins, so 1 ms is counted as 1000 µs before adding. The const comes from the
  // declaration of sum, not from operator+.
  static_assert(std::is_same_v<decltype(sum), const microseconds>);
  EXPECT_EQ(sum.count(), 1001);
  using a_third = duration<std::int64_t, ratio<1, 3>>;
  using a_fifth = duration<std::int64_t, ratio<1, 5>>;
  const auto mixed = a_third(1) + a_fifth(1);  // 1/3 + 1/5 = 8/15
  EXPECT_EQ(mixed.count(), 8);
  // The common period is the largest one that divides both exactly: 1/3 is 5/15 and 1/5 is 3/15,
  // hence the count of 8.
  static_assert(std::is_same_v<decltype(mixed)::period, ratio<1, 15>>);
  EXPECT_EQ(seconds(2) - milliseconds(500), milliseconds(1500));
  EXPECT_EQ(seconds(1), milliseconds(1000));
  EXPECT_NE(seconds(1), milliseconds(1001));
  EXPECT_LT(milliseconds(999), seconds(1));
  EXPECT_GT(minutes(1), seconds(59));
  EXPECT_LE(hours(1), minutes(60));
  EXPECT_GE(hours(1), minutes(60));
  EXPECT_EQ(milliseconds(5) * 3, milliseconds(15));
  EXPECT_EQ(3 * milliseconds(5), milliseconds(15));
  EXPECT_EQ(milliseconds(15) / 4, milliseconds(3));
  // Dividing a duration by a duration gives a plain number, 3000 / 500; dividing by a number, as
  // above, gives a duration.
  EXPECT_EQ(seconds(3) / milliseconds(500), 6);
  EXPECT_EQ(milliseconds(17) % 5, milliseconds(2));
  // Both sides go to milliseconds first: 1000 % 300 = 100.
  EXPECT_EQ(seconds(1) % milliseconds(300), milliseconds(100));
  EXPECT_EQ(-milliseconds(5), milliseconds(-5));
  milliseconds m(10);
  // Each step below starts from the value the previous one left, so the order matters: 10, 1010,
  // 1000, 2000, 500, 200, 50.
  EXPECT_EQ((m += seconds(1)).count(), 1010);
  EXPECT_EQ((m -= milliseconds(10)).count(), 1000);
  EXPECT_EQ((m *= 2).count(), 2000);
  EXPECT_EQ((m /= 4).count(), 500);
  EXPECT_EQ((m %= 300).count(), 200);
  EXPECT_EQ((m %= milliseconds(150)).count(), 50);
  // The postfix forms return the old value, so m is 51 after this line and 52 after the next.
  EXPECT_EQ((m++).count(), 50);
  EXPECT_EQ((++m).count(), 52);
  EXPECT_EQ((m--).count(), 52);
  EXPECT_EQ((--m).count(), 50);
  static_assert((seconds(1) + milliseconds(1)).count() == 1001);
}

TEST(Duration, ConvertsToAndFromStdChrono) {
  const nanoseconds from_std = std::chrono::milliseconds(5);
  EXPECT_EQ(from_std.count(), 5000000);
  const std::chrono::microseconds to_std = milliseconds(2);
  EXPECT_EQ(to_std.count(), 2000);
  // The rule against implicit loss holds across the library boundary too, in both directions.
  static_assert(!std::is_convertible_v<std::chrono::nanoseconds, milliseconds>);
  static_assert(!std::is_convertible_v<nanoseconds, std::chrono::milliseconds>);
  // Only the type changes: the period carries over to std::ratio unreduced in precision, so the
  // count stays 7.
  const auto same = to_std_duration(duration<std::int64_t, ratio<1, 10000000>>(7));
  static_assert(std::is_same_v<decltype(same),
                               const std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>);
  EXPECT_EQ(same.count(), 7);
  // A round trip through std::chrono keeps every count.
  const nanoseconds back = std::chrono::nanoseconds(nanoseconds(-123456789));
  EXPECT_EQ(back.count(), -123456789);
}

TEST(TimePoint, MovesByDurationsAndMeasuresDistances) {
  using tp = steady_clock::time_point;
  // No initialiser is given, so the default constructor must place the point at the clock's epoch.
  const tp epoch;
  EXPECT_EQ(epoch.time_since_epoch().count(), 0);
  const tp later = epoch + milliseconds(3);
  EXPECT_EQ(later.time_since_epoch(), nanoseconds(3000000));
  EXPECT_EQ(milliseconds(3) + epoch, later);
  EXPECT_EQ(later - epoch, milliseconds(3));
  EXPECT_EQ(later - milliseconds(3), epoch);
  EXPECT_LT(epoch, later);
  EXPECT_GT(later, epoch);
  EXPECT_LE(epoch, epoch);
  EXPECT_GE(later, later);
  EXPECT_NE(epoch, later);
  tp moving = epoch;
  moving += seconds(1);
  moving -= milliseconds(1);
  EXPECT_EQ(moving.time_since_epoch(), milliseconds(999));
  // The cast truncates, so one nanosecond short of 3 s still gives 2.
  const auto coarse = time_point_cast<seconds>(tp(nanoseconds(2999999999)));
  EXPECT_EQ(coarse.time_since_epoch().count(), 2);
  const time_point<steady_clock, seconds> whole(seconds(2));
  const tp fine = whole;  // exact, so implicit
  EXPECT_EQ(fine.time_since_epoch().count(), 2000000000);
  // The opposite direction could lose part of a second and therefore needs time_point_cast.
  static_assert(!std::is_convertible_v<tp, time_point<steady_clock, seconds>>);
  EXPECT_EQ(tp::max().time_since_epoch().count(), INT64_MAX);
}

// Falls back to false when the specialisation below drops out. That happens when
// std::common_type_t<A, B> is ill-formed, which removes the candidate instead of stopping
// compilation.
template <class A, class B, class = void>
struct has_common_type : std::false_type {};
template <class A, class B>
struct has_common_type<A, B, std::void_t<std::common_type_t<A, B>>> : std::true_type {};

TEST(ProcessTimes, BehaveAsNumbersFieldByField) {
  using times = process_cpu_clock::times;
  using d = process_cpu_clock::duration;
  // The count is a triple in the order real, user, system, so the ordinary duration and time_point
  // operators must work with it as their count type.
  const process_cpu_clock::time_point start(d(times(1000, 2000, 3000)));
  const process_cpu_clock::time_point stop(d(times(1500, 2600, 3700)));
  EXPECT_EQ((stop - start).count(), times(500, 600, 700));
  EXPECT_EQ((stop - start + d(times(1, 1, 1))).count(), times(501, 601, 701));
  EXPECT_EQ(d::zero().count(), times(0, 0, 0));
  // A cast to a coarser period truncates each field toward zero.
  using micro_times = duration<times, kelto::micro>;
  // Each field is divided by 1000 on its own: 1999 gives 1 and -1999 gives -1.
  EXPECT_EQ(duration_cast<micro_times>(d(times(1999, -1999, 2000))).count(), times(1, -1, 2));
  EXPECT_EQ(duration_cast<d>(micro_times(times(1, 2, 3))).count(), times(1000, 2000, 3000));
  static_assert(std::is_same_v<std::common_type_t<times, int>, times>);
  // A floating-point partner changes the field type of the triple, whichever side it stands on; an
  // int leaves it as it was.
  static_assert(std::is_same_v<std::common_type_t<double, times>, process_times<double>>);
  static_assert(!has_common_type<times, std::string>::value);
  EXPECT_LT(times(1, 2, 3), times(1, 2, 4));
  // Fields are compared in order, and the first difference decides: a smaller real time outweighs
  // larger user and system times.
  EXPECT_LT(times(0, 9, 9), times(1, 0, 0));
  EXPECT_EQ(-times(1, -2, 3), times(-1, 2, -3));
  std::ostringstream text;
  text << times(1, 2, 3);
  EXPECT_EQ(text.str(), "{1;2;3}");
}

}  // namespace

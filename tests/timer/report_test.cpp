// Report text: the format language, places, the percentage rule and the caller's stream.
#include <gtest/gtest.h>

#include <iomanip>
#include <ios>
#include <iostream>
#include <locale>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>

#include "kelto/timer/timer.hpp"

namespace {

using kelto::timer::auto_cpu_timer;
using kelto::timer::cpu_times;

// In nanoseconds, as wall, user and system: 1.5 s, 1.0 s and 0.2 s. The processor total is 1.2 s,
// and 1.2 / 1.5 gives the 80.0% expected below.
const cpu_times sample{1500000000, 1000000000, 200000000};

TEST(Format, WritesTheReportsExactly) {
  struct row {
    cpu_times times;
    short places;
    const char* format;  // nullptr: the default format
    std::string expected;
  };
  // Places above 9 print as 9 and negative ones as 6, so 12 repeats the 9-place row, and -1 and
  // -32768 the 6-place row. With 0 places the decimal point goes too, yet the percentage still
  // comes from the full times: 1.2 / 1.4 gives 85.7, where the printed 1 / 1 would give 100.0.
  const row rows[] = {
      {sample, 6, nullptr,
       " 1.500000s wall, 1.000000s user + 0.200000s system = 1.200000s CPU (80.0%)\n"},
      {sample, 3, nullptr, " 1.500s wall, 1.000s user + 0.200s system = 1.200s CPU (80.0%)\n"},
      {sample, 9, nullptr,
       " 1.500000000s wall, 1.000000000s user + 0.200000000s system = 1.200000000s CPU (80.0%)\n"},
      {sample, 12, nullptr,
       " 1.500000000s wall, 1.000000000s user + 0.200000000s system = 1.200000000s CPU (80.0%)\n"},
      {sample, -1, nullptr,
       " 1.500000s wall, 1.000000s user + 0.200000s system = 1.200000s CPU (80.0%)\n"},
      {sample, -32768, nullptr,
       " 1.500000s wall, 1.000000s user + 0.200000s system = 1.200000s CPU (80.0%)\n"},
      // The percentage keeps one decimal whatever the places.
      {{1400000000, 1000000000, 200000000},
       0,
       nullptr,
       " 1s wall, 1s user + 0s system = 1s CPU (85.7%)\n"},
      {{0, 0, 0},
       6,
       nullptr,
       " 0.000000s wall, 0.000000s user + 0.000000s system = 0.000000s CPU (n/a%)\n"},
      // Both limits are strict: exactly 1 ms of either gives n/a.
      {{2000000000, 1000000, 0}, 6, "%p", "n/a"},
      {{2000000000, 600000, 400000}, 6, "%p", "n/a"},
      {{2000000000, 4000000, 0}, 6, "%p", "0.2"},
      {{2000000000, 0, 4000000}, 6, "%p", "0.2"},
      {{1000000, 2000000000, 0}, 6, "%p", "n/a"},
      {{1000001, 1000000000, 0}, 6, "%p", "99999.9"},
      // More processor time than wall time: several threads at work.
      {{1500000000, 2000000000, 1000000000}, 6, "%p", "200.0"},
      // A % before anything else, or standing last, is written as it is.
      {sample, 2, "%w %x %%p %", "1.50 %x %80.0 %"},
      {sample, 1, "%W%U%", "%W%U%"},
      {sample, 1, "%%%w", "%%1.5"},
      {sample, 1, "", ""},
      {sample, 4, "%u|%s|%t|%w", "1.0000|0.2000|1.2000|1.5000"},
      // The processor total is the 64-bit sum of user and system.
      {{1000000000, -1, 500000001}, 9, "%t", "0.500000000"},
  };
  for (const row& r : rows) {
    // A null format picks the overload without a format argument, so the default text is tested as
    // a caller gets it.
    const std::string text = r.format ? kelto::timer::format(r.times, r.places, r.format)
                                      : kelto::timer::format(r.times, r.places);
    EXPECT_EQ(text, r.expected) << "places " << r.places << ", format "
                                << (r.format ? r.format : "(default)");
  }
  EXPECT_EQ(kelto::timer::format(sample), rows[0].expected) << "6 places by default";
}

TEST(Format, StopsAtAnEmbeddedNul) {
  // The length 13 keeps the NUL and what follows it inside the string. Without it the string
  // constructor would itself stop at the NUL, and the test would prove nothing about format().
  EXPECT_EQ(kelto::timer::format(sample, 2, std::string("%w s\0%u never", 13)), "1.50 s");
}

// The stream's own formatting applies to every insertion of a report.
struct comma_decimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// A stream buffer that refuses every character.
struct refusing_buffer : std::streambuf {
  // The buffer has no put area, so characters end up here, and eof tells the stream that the write
  // failed.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(Report, UsesTheCallersStreamAndRestoresItsFlagsAndPrecision) {
  std::ostringstream os;
  // The locale takes ownership of the facet and deletes it with its last copy.
  os.imbue(std::locale(std::locale::classic(), new comma_decimal));
  os.setf(std::ios_base::scientific | std::ios_base::showpos | std::ios_base::uppercase);
  os.precision(3);
  const std::ios_base::fmtflags flags = os.flags();
  {
    auto_cpu_timer timer(os, 2, "%w");
    // A stopped timer writes nothing on destruction, so the text checked below comes from the one
    // report() call.
    timer.stop();
    os << std::setfill('*') << std::setw(8);
    timer.report();
  }
  // Width 8 pads the five characters of a value such as +0,05 with three stars. The caller's sign,
  // fill and decimal comma show through, while scientific notation and precision 3 give way to
  // fixed notation with 2 places.
  EXPECT_TRUE(std::regex_match(os.str(), std::regex(R"(\*{3}\+\d,\d\d)"))) << os.str();
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.precision(), 3);
}

TEST(Report, RestoresTheStreamWhenItThrowsAndTheDestructorSwallowsIt) {
  refusing_buffer buffer;
  std::ostream os(&buffer);
  // Makes a refused write throw instead of only setting the stream's state.
  os.exceptions(std::ios_base::badbit);
  os.setf(std::ios_base::hex, std::ios_base::basefield);
  os.precision(11);
  const std::ios_base::fmtflags flags = os.flags();
  {
    auto_cpu_timer timer(os, 3);
    EXPECT_THROW(timer.report(), std::ios_base::failure);
    EXPECT_EQ(os.flags(), flags);
    EXPECT_EQ(os.precision(), 11);
    // Clears the badbit left by the failed report, so that bad() below shows that the destructor
    // tried to write as well.
    os.clear();
  }  // the destructor's report fails as well; nothing escapes
  EXPECT_TRUE(os.bad());
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.precision(), 11);
}

TEST(AutoCpuTimer, StoresStreamPlacesAndFormatOfEachConstructor) {
  const std::string default_format = " %ws wall, %us user + %ss system = %ts CPU (%p%)\n";
  std::ostringstream os;
  struct row {
    const char* constructor;
    auto_cpu_timer timer;
    std::ostream* stream;  // nullptr: std::cout
    short places;
    std::string format;
  };
  row rows[] = {
      {"()", auto_cpu_timer(), nullptr, 6, default_format},
      {"(places)", auto_cpu_timer(12), nullptr, 12, default_format},
      {"(places, format)", auto_cpu_timer(-3, "%w"), nullptr, -3, "%w"},
      {"(format)", auto_cpu_timer(std::string("%t")), nullptr, 6, "%t"},
      {"(os, places, format)", auto_cpu_timer(os, 2, "%u"), &os, 2, "%u"},
      {"(os, places)", auto_cpu_timer(os, 4), &os, 4, default_format},
      {"(os, format)", auto_cpu_timer(os, std::string("%s")), &os, 6, "%s"},
  };
  for (const row& r : rows) {
    // The number comes back as it was passed: 12 stays 12 here, although format() prints it as 9
    // places.
    EXPECT_EQ(r.timer.places(), r.places) << r.constructor;
    EXPECT_EQ(r.timer.format_string(), r.format) << r.constructor;
    EXPECT_FALSE(r.timer.is_stopped()) << r.constructor;
    const std::ostream* expected = r.stream != nullptr ? r.stream : &std::cout;
    EXPECT_EQ(&r.timer.ostream(), expected) << r.constructor;
  }
  // Stop the ones on std::cout so that the table leaves no reports behind.
  for (row& r : rows) r.timer.stop();
}

int count_of(const std::string& text, char c) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (char x : text) n += x == c;
  return n;
}

TEST(AutoCpuTimer, ReportsOnceWhenDestroyedRunningAndNeverWhenStopped) {
  std::ostringstream os;
  { auto_cpu_timer running(os, 3, "[%w]"); }
  // The format opens with one bracket, so counting brackets counts reports.
  EXPECT_EQ(count_of(os.str(), '['), 1) << os.str();
  EXPECT_TRUE(std::regex_match(os.str(), std::regex(R"(\[\d+\.\d{3}\])"))) << os.str();

  os.str("");
  {
    auto_cpu_timer stopped(os, 3, "[%w]");
    stopped.stop();
  }
  EXPECT_EQ(os.str(), "");

  os.str("");
  {
    auto_cpu_timer first(os, 3, "[%w]");
    auto_cpu_timer copy(first);  // continues the same measurement and reports on its own
    EXPECT_EQ(copy.places(), 3);
    EXPECT_EQ(&copy.ostream(), &os);
    auto_cpu_timer assigned(os, 1, "x");
    // Stopped first, so that the running state checked below can only come from the assignment.
    assigned.stop();
    assigned = first;
    EXPECT_FALSE(assigned.is_stopped());
    EXPECT_EQ(assigned.format_string(), "[%w]");
  }
  // All three timers were running at the closing brace, so each wrote one report, the assigned one
  // with the format it took over.
  EXPECT_EQ(count_of(os.str(), '['), 3) << os.str();
}

TEST(AutoCpuTimer, ReportWritesTheTimeSoFarWithoutStopping) {
  std::ostringstream os;
  auto_cpu_timer timer(os, 12, "%w\n");
  timer.report();
  timer.report();
  EXPECT_FALSE(timer.is_stopped());
  // Places 12 prints 9 digits. The pattern must match the whole text, so there are exactly two
  // reports.
  EXPECT_TRUE(std::regex_match(os.str(), std::regex(R"(\d+\.\d{9}\n\d+\.\d{9}\n)"))) << os.str();
  timer.stop();
}

}  // namespace

// The basic stack-trace library over the scripted platform: address and index text, the listing,
// module lookup and the counts handed to the capture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "fake_platform/fake_error.hpp"
#include "fake_platform/fake_stack.hpp"
#include "grouping_locale.hpp"
#include "kelto/exception/exception.hpp"
#include "kelto/stacktrace/bad_lexical_cast.hpp"
#include "kelto/stacktrace/frame.hpp"
#include "stacktrace/basic/format.hpp"

namespace {

namespace st = kelto::stacktrace;

const void* at(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

// The script is one shared object, so counters such as query_calls and the regions of one test
// would carry over into the next. SetUp resets it before each test body; the reference below stays
// bound to that same object.
class StackScript : public ::testing::Test {
 protected:
  void SetUp() override {
    kelto::fake::stack().reset();
    kelto::fake::reset_error();
  }
  kelto::fake::stack_script& script = kelto::fake::stack();
};

using kelto::test::global_grouping;

TEST(AddressText, SixteenUpperCaseDigitsMostSignificantFirst) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0x0000000000000000"},
      {0x1A2B3C, "0x00000000001A2B3C"},
      {0x0123456789ABCDEFull, "0x0123456789ABCDEF"},
      {0xFEDCBA9876543210ull, "0xFEDCBA9876543210"},
      {~0ull, "0xFFFFFFFFFFFFFFFF"},
  };
  for (const auto& [value, text] : rows) {
    const auto address = st::detail::format_address(value);
    EXPECT_STREQ(address.data(), text);
    // "0x" fills indexes 0 and 1 and the sixteen digits 2 to 17, so the terminator sits at 18
    // whatever the value.
    EXPECT_EQ(address[18], '\0');
  }
}

// Group sizes apply from the right. With "\3\2", 1234567 first gives up 567, then 34, and 12 is
// left: 12,34,567. With "\2\1", 123456 gives up 56 and then single digits.
TEST(IndexText, FollowsTheGlobalLocalesGrouping) {
  struct row {
    // A std::string rather than a C string, because a size of zero is itself a test case: built
    // with an explicit length it keeps its NUL, where a plain literal would end there.
    std::string grouping;
    char separator;
    std::uint64_t value;
    const char* text;
  };
  const row rows[] = {
      {"\3", ',', 0, "0"},
      {"\3", ',', 999, "999"},
      {"\3", ',', 1000, "1,000"},
      {"\3", ',', 1234567, "1,234,567"},
      {"\3", '.', 1234567, "1.234.567"},
      {"\3\2", ',', 1234567, "12,34,567"},
      {"\3\2", ',', 123456789, "12,34,56,789"},  // past the string the last size repeats
      {"\1", ',', 1234, "1,2,3,4"},
      {"\1", ' ', 18446744073709551615ull, "1 8 4 4 6 7 4 4 0 7 3 7 0 9 5 5 1 6 1 5"},
      {"\2\1", '\'', 123456, "1'2'3'4'56"},
      {"", ',', 1234567, "1234567"},                       // no grouping
      {std::string(1, '\0'), ',', 1234567, "1234567"},     // first size 0: plain digits
      {"\xFF", ',', 1234567, "1234567"},                   // first size negative: plain digits
      {std::string("\3\0", 2), ',', 1234567, "1234,567"},  // a later size 0 stands for 127
      {"\2\xFF", ',', 1234567890, "12345678,90"},          // so does a negative one
  };
  for (const row& r : rows) {
    // Named so that it lives until the text is made; a temporary would be destroyed before
    // format_index() runs.
    global_grouping scope(r.grouping, r.separator);
    EXPECT_STREQ(st::detail::format_index(r.value).data(), r.text)
        << "grouping size " << r.grouping.size() << " value " << r.value;
  }
}

// No grouping scope here, so the test relies on the global locale being the classic one when it
// starts.
TEST(IndexText, ClassicLocaleWritesPlainDigits) {
  const std::pair<std::uint64_t, const char*> rows[] = {
      {0, "0"}, {7, "7"}, {1000, "1000"}, {18446744073709551615ull, "18446744073709551615"}};
  for (const auto& [value, text] : rows) {
    const auto index = st::detail::format_index(value);
    EXPECT_STREQ(index.data(), text);
    // The longest possible text is 20 digits with 19 separators, 39 characters, so index 39 is the
    // last place a terminator can be needed. It has to be NUL after short texts too.
    EXPECT_EQ(index[39], '\0');
  }
}

// True only if the overflow is thrown and matches Handler, either as its own type or as a base.
// The catch-all turns any other exception into false, so a mismatch fails one expectation instead
// of ending the test.
template <class Handler>
bool overflow_caught_as() {
  try {
    st::detail::lexical_index<5>(12345);
  } catch (const Handler&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(IndexText, TextLongerThanTheArrayThrowsBadLexicalCast) {
  // Four digits and the NUL fill the five places exactly; one more digit is the smallest overflow.
  EXPECT_STREQ(st::detail::lexical_index<5>(1234).data(), "1234");
  try {
    st::detail::lexical_index<5>(12345);
    FAIL() << "no throw";
  } catch (const kelto::bad_lexical_cast& e) {
    EXPECT_STREQ(e.what(),
                 "bad lexical cast: source type value could not be interpreted as target");
    // The literal passed is an int, yet the source type reported has to be std::size_t.
    EXPECT_EQ(e.source_type(), typeid(std::size_t));
    EXPECT_EQ(e.target_type(), (typeid(kelto::array<char, 5>)));
  }
  {
    // Separators count towards the size: 1,2,3,4 takes seven characters and the NUL, which just
    // fits in eight, while 1,2,3,4,5 would need ten.
    global_grouping scope("\1", ',');
    EXPECT_STREQ(st::detail::lexical_index<8>(1234).data(), "1,2,3,4");
    EXPECT_THROW(st::detail::lexical_index<8>(12345), kelto::bad_lexical_cast);
  }
  using injector = kelto::exception_detail::error_info_injector<kelto::bad_lexical_cast>;
  EXPECT_TRUE(overflow_caught_as<kelto::exception_detail::clone_impl<injector>>());
  EXPECT_TRUE(overflow_caught_as<injector>());
  EXPECT_TRUE(overflow_caught_as<std::bad_cast>());
  EXPECT_TRUE(overflow_caught_as<std::exception>());
  EXPECT_TRUE(overflow_caught_as<kelto::exception>());
  EXPECT_TRUE(overflow_caught_as<kelto::exception_detail::clone_base>());
}

TEST_F(StackScript, ModulePathAsTheSystemReportsIt) {
  // 3 + 300 + 4 = 307 characters, more than the 260-byte buffer holds, so 259 of them and a NUL
  // are expected.
  const std::string long_path = "C:\\" + std::string(300, 'p') + ".dll";
  script.regions = {
      {0x10000, 0x20000, at(0x10000)},  // an image
      {0x30000, 0x40000, at(0x30000)},  // a heap region: its base is no module
      {0x50000, 0x60000, at(0x50000)},  // an image with a long path
      {0x70000, 0x80000, nullptr},      // free memory
  };
  script.modules = {{at(0x10000), "D:\\demo\\app.exe"}, {at(0x50000), long_path}};
  struct row {
    std::uintptr_t address;
    std::string path;
  };
  const row rows[] = {
      {0x1A2B3C, ""},  // the query fails
      {0x10000, "D:\\demo\\app.exe"},
      {0x1FFFF, "D:\\demo\\app.exe"},
      {0x30010, ""},
      {0x50000, long_path.substr(0, 259)},
      {0x70000, ""},
  };
  for (const row& r : rows) {
    char path[st::detail::module_path_size];
    // Filled with a non-zero byte, so that an empty result counts only if the query itself wrote
    // the NUL, also on the paths where no name is found.
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(st::detail::module_path_of(at(r.address), path), path);
    // The system leaves a cut path without its NUL; the query ends it inside the buffer.
    ASSERT_NE(std::memchr(path, '\0', sizeof path), nullptr) << std::hex << r.address;
    EXPECT_EQ(std::string(path), r.path) << std::hex << r.address;
  }
  // Asked with the region's base and the whole buffer; never with a null handle, which the
  // system would read as the executable.
  EXPECT_EQ(script.last_name_size, 260u);
  // The six rows make six region queries. Two never reach the name call: 0x1A2B3C lies in no
  // region and 0x70000 has a null base. The heap address does reach it and gets no name.
  EXPECT_EQ(script.name_calls, 4);
  EXPECT_EQ(script.query_calls, 6);
}

// Only the third address lies in a scripted region, so it alone gets the " in " part. The null
// frame at index 0 is listed like any other: the count ends the listing, not a null address.
TEST_F(StackScript, ListingNumbersEachFrameOnItsOwnLine) {
  script.regions = {{0x10000, 0x20000, at(0x10000)}};
  script.modules = {{at(0x10000), "D:\\demo\\app.exe"}};
  const st::frame frames[] = {st::frame(nullptr), st::frame(at(0x1A2B3C)), st::frame(at(0x10010)),
                              st::frame(at(~std::uintptr_t{0}))};
  EXPECT_EQ(st::detail::to_string(frames, 4),
            " 0# 0x0000000000000000\n"
            " 1# 0x00000000001A2B3C\n"
            " 2# 0x0000000000010010 in D:\\demo\\app.exe\n"
            " 3# 0xFFFFFFFFFFFFFFFF\n");
  EXPECT_EQ(st::detail::to_string(frames, 1), " 0# 0x0000000000000000\n");
  EXPECT_EQ(st::detail::to_string(nullptr, 0), "");
  // A frame's own text is its listing line without index and line feed.
  EXPECT_EQ(st::to_string(frames[2]), "0x0000000000010010 in D:\\demo\\app.exe");
  EXPECT_EQ(st::to_string(frames[3]), "0xFFFFFFFFFFFFFFFF");
}

// Splits the text at line feeds and drops them. Text after the last line feed would leave start
// short of the end and fail the check; empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

TEST_F(StackScript, WideIndexesGetNoLeadingSpace) {
  // 1001 frames make 1000 the last index, the first with four digits and so the first that a
  // grouping of three splits.
  const std::vector<st::frame> frames(1001, st::frame(at(0x42)));
  const std::string frame_text = "0x0000000000000042";
  {
    const auto lines = lines_of(st::detail::to_string(frames.data(), frames.size()));
    ASSERT_EQ(lines.size(), 1001u);
    // One-digit indexes are padded to two places; from 10 on there is nothing to pad.
    EXPECT_EQ(lines[9], " 9# " + frame_text);
    EXPECT_EQ(lines[10], "10# " + frame_text);
    EXPECT_EQ(lines[100], "100# " + frame_text);
    EXPECT_EQ(lines[1000], "1000# " + frame_text);
  }
  {
    global_grouping scope("\3", ',');
    const auto lines = lines_of(st::detail::to_string(frames.data(), frames.size()));
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[7], " 7# " + frame_text);
    EXPECT_EQ(lines[999], "999# " + frame_text);
    EXPECT_EQ(lines[1000], "1,000# " + frame_text);
  }
}

TEST_F(StackScript, CollectHandsBothCountsToTheSystemAsTheirLow32Bits) {
  for (std::uintptr_t i = 0; i < 8; ++i) script.frames.push_back(at(0x1000 + i));
  struct row {
    // 64 bits wide so that the rows can hold counts above 32 bits: 0x100000003 has to reach the
    // system as 3, and a skip of 0x100000001 as 1.
    std::uint64_t capacity;
    std::uint64_t skip;
    std::uint32_t system_count;
    std::uint32_t system_skip;
    std::size_t stored;
  };
  const row rows[] = {
      {3, 0, 3, 0, 3},
      {0, 0, 0, 0, 0},
      {8, 2, 8, 2, 6},
      {4, 8, 4, 8, 0},  // skipping the whole stack
      {4, 100, 4, 100, 0},
      {0x100000000ull, 0, 0, 0, 0},  // 2^32 captures nothing
      {0x100000003ull, 0x100000001ull, 3, 1, 3},
  };
  for (const row& r : rows) {
    const void* out[16];
    // A marker that no scripted frame equals, so the slot just past the stored frames shows
    // whether too much was written. At most 6 of the 16 slots are filled, so out[stored] stays in
    // bounds.
    for (auto& slot : out) slot = at(0xDEAD);
    const std::size_t stored = st::detail::this_thread_frames::collect(
        out, static_cast<std::size_t>(r.capacity), static_cast<std::size_t>(r.skip));
    EXPECT_EQ(stored, r.stored);
    EXPECT_EQ(script.last_count, r.system_count);
    EXPECT_EQ(script.last_skip, r.system_skip);
    // The scripted frames run from 0x1000 to 0x1007, so a skip of 2 has to store 0x1002 first and
    // 0x1007 as the sixth.
    for (std::size_t i = 0; i < stored; ++i) EXPECT_EQ(out[i], at(0x1000 + r.system_skip + i));
    EXPECT_EQ(out[stored], at(0xDEAD));
  }
}

TEST(Frame, KnowsNoNameAndNoSourceAndTouchesNothingToDump) {
  for (const void* address : {at(0), at(0x401000), at(~std::uintptr_t{0})}) {
    const st::frame f(address);
    EXPECT_EQ(f.address(), address);
    EXPECT_EQ(f.name(), "");
    EXPECT_EQ(f.source_file(), "");
    EXPECT_EQ(f.source_line(), 0u);
  }
  const void* frames[] = {at(1), at(2)};
  // Its address serves as the handle, and the unchanged value afterwards shows that dump() wrote
  // nothing through it.
  int handle_target = 0x5A5A;
  EXPECT_EQ(st::detail::dump(static_cast<void*>(&handle_target), frames, 2), 0u);
  EXPECT_EQ(handle_target, 0x5A5A);
  // The casts pick the overload, a handle above and a path here. The frame pointer is null
  // although five frames are announced, so dump() has to return 0 without reading them.
  EXPECT_EQ(st::detail::dump(static_cast<const char*>(nullptr), nullptr, 5), 0u);
}

}  // namespace

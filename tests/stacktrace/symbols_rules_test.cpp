// The symbols library's own rules over the scripted symbol service: frames of one module share
// its lookup, what was resolved is not asked again, missing knowledge falls back to the basic
// text, and the listing's shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform/fake_symbols.hpp"
#include "grouping_locale.hpp"
#include "kelto/stacktrace/symbols.hpp"
#include "stacktrace/symbols/resolver.hpp"

namespace st = kelto::stacktrace;
using kelto::stacktrace::symbols::symbol_location;
using kelto::stacktrace::symbols::symbol_module;

namespace {

// Addresses far from anything mapped, so that the basic text names no module.
constexpr std::uintptr_t module_a = 0x10000000;
// Each scripted module spans 0x10000 bytes, so the first ends at 0x10010000, well below this one:
// no address can belong to both.
constexpr std::uintptr_t module_b = 0x20000000;

st::frame at(std::uintptr_t address) { return st::frame(reinterpret_cast<const void*>(address)); }

// The script is reached through one shared accessor and outlives a test, so it is reset before
// each; the resolver is a member, so every test starts with one that has recorded nothing.
class SymbolsRules : public ::testing::Test {
 protected:
  // Also called directly by the tests that loop over cases, to put the script and its call counts
  // back to the start. It leaves the fixture's resolver as it is, which is why those loops make a
  // fresh one.
  void SetUp() override {
    script().reset();
    // The order matters: tests change or erase the first entry and mean the module at module_a.
    script().modules = {symbol_module{module_a, module_a + 0x10000, "/lib/a.so"},
                        symbol_module{module_b, module_b + 0x10000, "/lib/b.so"}};
  }
  static kelto::fake::symbols_script& script() { return kelto::fake::symbols(); }

  // Only the address of each entry is filled in beforehand; the resolver writes the rest in place.
  // All frames go in one call, so that lookups can be shared among them.
  static std::vector<st::resolved_frame> resolve_with(st::detail::resolver& r,
                                                      const std::vector<st::frame>& frames) {
    std::vector<st::resolved_frame> out(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) out[i].address = frames[i];
    r.resolve(out.data(), out.size());
    return out;
  }
  std::vector<st::resolved_frame> resolve(const std::vector<st::frame>& frames) {
    return resolve_with(resolver, frames);
  }

  // Kept between the calls of one test, so that a second resolve meets what the first one
  // recorded.
  st::detail::resolver resolver;
};

TEST_F(SymbolsRules, FramesOfOneModuleShareItsLookupAndTheCallBeforeAReturnAddressIsDescribed) {
  // Scripted answers are keyed by the byte before the return address: the frame at 0x10000010 is
  // described at 0x1000000f.
  script().code[module_a + 0x10 - 1] = {symbol_location{"f()", "a.cpp", 3}};
  // The modules alternate, a b a b a, so sharing a lookup only between neighbouring frames would
  // take five lookups instead of two.
  const auto out = resolve({at(module_a + 0x10), at(module_b + 0x20), at(module_a + 0x30),
                            at(module_b + 0x40), at(module_a + 0x50)});
  EXPECT_EQ(script().find_calls, 2);
  EXPECT_EQ(script().describe_calls, 5);
  EXPECT_EQ(out[0].function, "f()");
  EXPECT_EQ(out[0].source_file, "a.cpp");
  EXPECT_EQ(out[0].source_line, 3u);
  EXPECT_EQ(out[1].module, "/lib/b.so");
  EXPECT_EQ(out[4].module, "/lib/a.so");
  EXPECT_EQ(script().last_described, module_a + 0x50 - 1);
}

TEST_F(SymbolsRules, AnAddressResolvedBeforeIsNotDescribedAgainUnlessItsModuleChanged) {
  // Another module loaded where the first one was: another file, or the same path whose file was
  // replaced on disk.
  struct change {
    const char* label;
    void (*apply)(symbol_module&);
    // The module path expected after the change; a new inode or device alone leaves it the same.
    const char* path;
  };
  const change changes[] = {
      {"another file", [](symbol_module& m) { m.path = "/lib/c.so"; }, "/lib/c.so"},
      {"another inode", [](symbol_module& m) { ++m.inode; }, "/lib/a.so"},
      {"another device", [](symbol_module& m) { ++m.device; }, "/lib/a.so"},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.label);
    SetUp();
    st::detail::resolver fresh;
    // Set before the first resolve, so that the later increment changes just one part of the
    // module's identity while its path and address range stay equal.
    script().modules[0].device = 0x801;
    script().modules[0].inode = 1234;
    script().code[module_a + 0x10 - 1] = {symbol_location{"f()", "a.cpp", 3}};
    resolve_with(fresh, {at(module_a + 0x10)});
    const auto again = resolve_with(fresh, {at(module_a + 0x10)});
    EXPECT_EQ(script().describe_calls, 1);
    EXPECT_EQ(again[0].function, "f()");

    c.apply(script().modules[0]);
    // A different answer at the same address, so that a stale record would show as f().
    script().code[module_a + 0x10 - 1] = {symbol_location{"g()", "c.cpp", 7}};
    const auto replaced = resolve_with(fresh, {at(module_a + 0x10)});
    EXPECT_EQ(script().describe_calls, 2);
    EXPECT_EQ(replaced[0].function, "g()");
    EXPECT_EQ(replaced[0].module, c.path);
  }
}

TEST_F(SymbolsRules, AnAnswerGivenWhileItsModuleWentAwayIsNotKept) {
  script().code[module_a + 0x10 - 1] = {symbol_location{"f()", "a.cpp", 3}};
  // Unloaded after its module was found and before the address was described.
  const std::vector<symbol_module> loaded = script().modules;
  // The hook clears itself after one run; otherwise the second resolve, with the modules restored,
  // would lose the first module again.
  script().on_describe = [] {
    script().modules.erase(script().modules.begin());
    script().on_describe = nullptr;
  };
  const auto during = resolve({at(module_a + 0x10)});
  EXPECT_EQ(during[0].function, "");
  // Loaded again at the same place: the address is described again.
  script().modules = loaded;
  const auto after = resolve({at(module_a + 0x10)});
  // One call for each resolve: had the empty answer been kept, the count would have stayed at 1.
  EXPECT_EQ(script().describe_calls, 2);
  EXPECT_EQ(after[0].function, "f()");
}

TEST_F(SymbolsRules, TheRecordOfAddressesStartsAgainWhenFull) {
  const std::size_t limit = st::detail::resolver::known_limit;
  std::vector<st::frame> frames;
  // Starts at 1 because of the step back: module_a + 1 is described at the module's first byte,
  // while module_a itself would fall just before it.
  for (std::size_t i = 1; i <= limit; ++i) frames.push_back(at(module_a + i));
  resolve(frames);
  EXPECT_EQ(resolver.known_size(), limit);
  resolve({at(module_b + 1)});
  // One address beyond the limit drops the whole record, not a single old entry, and only the new
  // address remains.
  EXPECT_EQ(resolver.known_size(), 1u);
  const int described = script().describe_calls;
  resolve({at(module_a + 1)});
  EXPECT_EQ(script().describe_calls, described + 1);
  EXPECT_EQ(resolver.known_size(), 2u);
}

TEST_F(SymbolsRules, WhatIsNotKnownLeavesTheBasicText) {
  struct {
    const char* label;
    std::uintptr_t address;
    std::vector<symbol_location> code;
    const char* module;
    const char* suffix;  // after the basic text
  } cases[] = {
      {"no module", 0x30000010, {}, "", ""},
      {"nothing described", module_a + 0x10, {}, "/lib/a.so", ""},
      {"symbol only", module_a + 0x10, {{"f()", "", 0}}, "/lib/a.so", ": f()"},
      {"line table only", module_a + 0x10, {{"", "a.cpp", 9}}, "/lib/a.so", ": at a.cpp:9"},
      {"no line", module_a + 0x10, {{"f()", "a.cpp", 0}}, "/lib/a.so", ": f() at a.cpp"},
      {"all", module_a + 0x10, {{"f()", "a.cpp", 9}}, "/lib/a.so", ": f() at a.cpp:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    script().code[c.address - 1] = c.code;
    // Five of the cases use the same address, so a resolver shared between them would answer from
    // the first one's record.
    st::detail::resolver fresh;
    st::resolved_frame f;
    f.address = at(c.address);
    fresh.resolve(&f, 1);
    EXPECT_EQ(f.module, c.module);
    EXPECT_EQ(st::to_string(f), st::to_string(f.address) + c.suffix);
  }
}

TEST_F(SymbolsRules, TheEmptyFrameIsNotLookedUp) {
  const auto out = resolve({st::frame()});
  EXPECT_EQ(script().find_calls, 0);
  EXPECT_EQ(st::to_string(out[0]), st::to_string(st::frame()));
}

TEST_F(SymbolsRules, TheListingNumbersLikeTheBasicOneAndShowsInlinedCalls) {
  // Innermost call first: the first location becomes the frame's own function, and the others
  // follow in inlined_into in the same order.
  script().code[module_a + 0x10 - 1] = {symbol_location{"inner()", "a.hpp", 4},
                                        symbol_location{"middle()", "a.cpp", 20},
                                        symbol_location{"outer()", "a.cpp", 30}};
  script().code[module_a + 0x20 - 1] = {symbol_location{"main", "main.cpp", 5}};
  // Eleven frames take the last index to two digits, so the indexes 0 to 9 are padded with a space
  // and 10 is not.
  std::vector<st::frame> frames(11, at(module_b + 0x40));
  frames[0] = at(module_a + 0x10);
  frames[10] = at(module_a + 0x20);
  const auto out = resolve(frames);
  ASSERT_EQ(out[0].inlined_into.size(), 2u);
  EXPECT_EQ(out[0].inlined_into[1].function, "outer()");

  const std::string basic = st::to_string(at(module_b + 0x40));
  std::string expected = " 0# " + st::to_string(frames[0]) +
                         ": inner() at a.hpp:4\n"
                         "    inlined into middle() at a.cpp:20\n"
                         "    inlined into outer() at a.cpp:30\n";
  for (int i = 1; i < 10; ++i) expected += " " + std::to_string(i) + "# " + basic + "\n";
  expected += "10# " + st::to_string(frames[10]) + ": main at main.cpp:5\n";
  EXPECT_EQ(st::to_string(out), expected);
  EXPECT_EQ(st::to_string(std::vector<st::resolved_frame>()), "");
}

TEST_F(SymbolsRules, FramesNothingIsKnownOfListAsTheBasicListingWhateverTheDigitGrouping) {
  // 1001 frames make the last index 1000, long enough for grouping by three digits to put in a
  // separator.
  const std::vector<st::frame> frames(1001, at(module_b + 0x40));
  const auto out = resolve(frames);
  struct row {
    const char* grouping;
    char separator;
    const char* wide;  // the prefix of frame 1000
  };
  // A NUL separator ends the index text, in both listings.
  for (const row& r : {row{"", ',', "1000# "}, row{"\3", ',', "1,000# "},
                       row{"\1", ',', "1,0,0,0# "}, row{"\1", '\0', "1# "}}) {
    SCOPED_TRACE(r.wide);
    kelto::test::global_grouping scope(r.grouping, r.separator);
    const std::string listing = st::to_string(out);
    EXPECT_EQ(listing, st::detail::to_string(frames.data(), frames.size()));
    // The leading newline ties the match to the start of a line, so the widest index must stand
    // there without padding.
    EXPECT_NE(listing.find("\n" + std::string(r.wide) + st::to_string(frames[1000])),
              std::string::npos);
  }
}

}  // namespace

// The reader of a unit's functions on units built byte by byte: which DIEs count (the unit's and
// its namespaces' subprograms with code, not those of classes or nested in functions), how it
// steps over children with and without sibling references, and malformed units, which must give
// no functions, never loop and never read outside their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "stacktrace/symbols/dwarf/functions.hpp"

namespace dwarf = kelto::stacktrace::symbols::dwarf;

namespace {

using byte_list = std::vector<std::uint8_t>;

void put(byte_list& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Abbreviations: code, tag, children, (attribute, form) pairs.
const byte_list abbreviations = {
    1, 0x11, 1, 0,    0,                             // compile unit
    2, 0x39, 1, 0,    0,                             // namespace
    3, 0x2e, 0, 0x11, 0x01, 0x12, 0x06, 0,    0,     // subprogram: low_pc addr, high_pc data4
    4, 0x2e, 0, 0x55, 0x17, 0,    0,                 // subprogram: ranges
    5, 0x02, 1, 0x01, 0x13, 0,    0,                 // class: sibling ref4
    6, 0x13, 1, 0,    0,                             // structure, no sibling
    7, 0x2e, 0, 0x03, 0x08, 0x3c, 0x19, 0,    0,     // subprogram: name, declaration (no code)
    8, 0x2e, 1, 0x11, 0x01, 0x12, 0x01, 0,    0,     // subprogram with children: high_pc addr
    9, 0x2e, 0, 0x11, 0x01, 0x12, 0x21, 0x20, 0, 0,  // subprogram: high_pc implicit_const 32
    0};

struct built_unit {
  byte_list info;
  std::uint64_t die = 0;  // the unit's DIE
  std::uint64_t length_at = 0;
  std::uint64_t sibling_at = 0;  // the class's sibling reference
  std::vector<dwarf::function_code> functions;
  std::vector<std::uint64_t> ranged;
  int version = 4;

  dwarf::unit_layout layout() const {
    return dwarf::unit_layout{die, std::uint16_t(version), 8, 4};
  }
};

built_unit build_unit(int version) {
  built_unit u;
  u.version = version;
  byte_list& b = u.info;
  b = {0xee, 0xee, 0xee};  // another section's bytes before the unit
  u.length_at = b.size();
  put(b, 0, 4);
  put(b, static_cast<std::uint64_t>(version), 2);
  if (version >= 5) {
    b.insert(b.end(), {1, 8});  // compile unit, address size
    put(b, 0, 4);               // abbreviations at 0
  } else {
    put(b, 0, 4);
    b.push_back(8);
  }
  const std::uint64_t unit_start = u.length_at;
  u.die = b.size();
  b.push_back(1);  // the unit
  b.push_back(2);  // namespace
  u.functions.push_back({0x1000, 0x1010, b.size()});
  b.push_back(3);
  put(b, 0x1000, 8);
  put(b, 0x10, 4);
  b.push_back(0);  // end of the namespace
  b.push_back(5);  // class, with a subprogram that does not count
  u.sibling_at = b.size();
  put(b, 0, 4);
  b.push_back(3);
  put(b, 0x5000, 8);
  put(b, 0x10, 4);
  b.push_back(0);
  for (int i = 0; i < 4; ++i)
    b[u.sibling_at + i] = static_cast<std::uint8_t>((b.size() - unit_start) >> (8 * i));
  b.push_back(6);  // structure without a sibling reference: its children are stepped over
  b.push_back(7);
  b.insert(b.end(), {'x', 0});
  b.push_back(0);
  u.ranged.push_back(b.size());
  b.push_back(4);
  put(b, 0, 4);
  u.functions.push_back({0x2000, 0x2020, b.size()});
  b.push_back(8);  // a function whose nested subprogram does not count
  put(b, 0x2000, 8);
  put(b, 0x2020, 8);
  b.push_back(3);
  put(b, 0x2004, 8);
  put(b, 4, 4);
  b.push_back(0);
  u.functions.push_back({0x3000, 0x3020, b.size()});
  b.push_back(9);
  put(b, 0x3000, 8);
  b.push_back(0);  // end of the unit's children
  const std::uint64_t length = b.size() - u.length_at - 4;
  for (int i = 0; i < 4; ++i) b[u.length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return u;
}

struct result {
  dwarf::line_status status;
  std::vector<dwarf::function_code> functions;
  std::vector<std::uint64_t> ranged;
};

result read(const byte_list& info, const byte_list& abbrev, const dwarf::unit_layout& layout) {
  // Copies of their exact sizes, so that a sanitizer sees a read past either.
  const byte_list info_copy(info.begin(), info.end());
  const byte_list abbrev_copy(abbrev.begin(), abbrev.end());
  dwarf::debug_sections sections;
  sections.info = dwarf::bytes{info_copy.data(), info_copy.size()};
  sections.abbrev = dwarf::bytes{abbrev_copy.data(), abbrev_copy.size()};
  result r;
  r.status = dwarf::unit_functions(sections, layout, r.functions, r.ranged);
  return r;
}

auto as_tuples(const std::vector<dwarf::function_code>& functions) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
  for (const auto& f : functions) out.emplace_back(f.low, f.high, f.die);
  return out;
}

TEST(UnitFunctions, SubprogramsOfTheUnitAndItsNamespacesCount) {
  for (const int version : {2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    const built_unit u = build_unit(version);
    const result r = read(u.info, abbreviations, u.layout());
    ASSERT_EQ(r.status, dwarf::line_status::found);
    EXPECT_EQ(as_tuples(r.functions), as_tuples(u.functions));
    EXPECT_EQ(r.ranged, u.ranged);
  }
}

TEST(UnitFunctions, MalformedUnitsGiveNoFunctions) {
  const built_unit whole = build_unit(4);
  struct malformed_case {
    const char* label;
    std::function<void(byte_list& info, byte_list& abbrev, dwarf::unit_layout& layout)> change;
    dwarf::line_status want;
  };
  const auto set_sibling = [&whole](std::uint64_t target) {
    return [&whole, target](byte_list& info, byte_list&, dwarf::unit_layout&) {
      for (int i = 0; i < 4; ++i)
        info[whole.sibling_at + i] = static_cast<std::uint8_t>(target >> (8 * i));
    };
  };
  const std::uint64_t class_die = whole.sibling_at - 1 - whole.length_at;
  const malformed_case cases[] = {
      {"a sibling reference back to its own DIE", set_sibling(class_die), dwarf::line_status::none},
      {"a sibling reference to the start of the unit", set_sibling(0), dwarf::line_status::none},
      {"a sibling reference past the unit", set_sibling(0x10000), dwarf::line_status::none},
      {"an abbreviation code the table lacks",
       [&whole](byte_list& info, byte_list&, dwarf::unit_layout&) { info[whole.die + 1] = 42; },
       dwarf::line_status::none},
      {"an abbreviation table cut short",
       [](byte_list&, byte_list& abbrev, dwarf::unit_layout&) { abbrev.resize(abbrev.size() - 5); },
       dwarf::line_status::none},
      {"an abbreviation table past its section",
       [](byte_list& info, byte_list&, dwarf::unit_layout& layout) { info[layout.die - 5] = 0x7f; },
       dwarf::line_status::none},
      {"an unknown form",
       [](byte_list&, byte_list& abbrev, dwarf::unit_layout&) { abbrev[14] = 0x7f; },
       dwarf::line_status::unsupported},
      {"a unit length past the section",
       [&whole](byte_list& info, byte_list&, dwarf::unit_layout&) {
         info[whole.length_at + 1] = 0x10;
       },
       dwarf::line_status::unsupported},
      {"a unit length shorter than its header",
       [&whole](byte_list& info, byte_list&, dwarf::unit_layout&) {
         info[whole.length_at] = 2;
         info[whole.length_at + 1] = 0;
       },
       dwarf::line_status::unsupported},
      {"a version other than libdw reported",
       [](byte_list&, byte_list&, dwarf::unit_layout& layout) { layout.version = 3; },
       dwarf::line_status::unsupported},
      {"a unit DIE past the section",
       [](byte_list& info, byte_list&, dwarf::unit_layout& layout) {
         layout.die = info.size() + 20;
       },
       dwarf::line_status::unsupported},
  };
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.label);
    byte_list info = whole.info;
    byte_list abbrev = abbreviations;
    dwarf::unit_layout layout = whole.layout();
    c.change(info, abbrev, layout);
    const result r = read(info, abbrev, layout);
    EXPECT_EQ(r.status, c.want);
    EXPECT_TRUE(r.functions.empty());
    EXPECT_TRUE(r.ranged.empty());
  }
}

// Namespaces nested past any real depth end the walk instead of the stack.
TEST(UnitFunctions, DeepNestingEndsTheWalk) {
  built_unit u = build_unit(4);
  byte_list& b = u.info;
  b.resize(u.die + 1);
  b.insert(b.end(), 100000, 2);
  b.insert(b.end(), 100001, 0);
  const std::uint64_t length = b.size() - u.length_at - 4;
  for (int i = 0; i < 4; ++i) b[u.length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  const result r = read(b, abbreviations, u.layout());
  EXPECT_NE(r.status, dwarf::line_status::found);
}

// A unit cut anywhere, its length set to the cut, gives no function the whole unit does not have.
TEST(UnitFunctions, ACutUnitGivesNoFunctionItDoesNotHave) {
  const built_unit whole = build_unit(4);
  const auto expected = as_tuples(whole.functions);
  for (std::size_t size = whole.die; size < whole.info.size(); ++size) {
    SCOPED_TRACE(size);
    byte_list info(whole.info.begin(), whole.info.begin() + static_cast<std::ptrdiff_t>(size));
    const std::uint64_t length = size - whole.length_at - 4;
    for (int i = 0; i < 4; ++i)
      info[whole.length_at + i] = static_cast<std::uint8_t>(length >> (8 * i));
    const result r = read(info, abbreviations, whole.layout());
    for (const auto& f : as_tuples(r.functions)) {
      EXPECT_NE(std::find(expected.begin(), expected.end(), f), expected.end());
    }
  }
}

}  // namespace

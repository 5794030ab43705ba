// GCC's clone suffixes split off symbol names, and the dots that are no such suffix left alone.
#include <gtest/gtest.h>

#include "stacktrace/symbols/libdw/clone_names.hpp"

namespace {

TEST(CloneNames, SuffixesAreMarkedAsTheDemanglerMarksThem) {
  struct split_case {
    const char* symbol;
    const char* base;
    const char* marks;
  };
  const split_case cases[] = {
      {"read_conf_file.isra.0", "read_conf_file", " [clone .isra.0]"},
      {"foo.cold", "foo", " [clone .cold]"},
      {"foo.constprop.0.isra.0", "foo", " [clone .constprop.0] [clone .isra.0]"},
      {"foo.part.12.cold", "foo", " [clone .part.12] [clone .cold]"},
      {"foo.lto_priv.0", "foo", " [clone .lto_priv.0]"},
      {"_Z3barv.cold", "_Z3barv", " [clone .cold]"},
      // Dots of the name itself.
      {"_GLOBAL__sub_I_main.cpp", "_GLOBAL__sub_I_main.cpp", ""},
      {"foo.coldness", "foo.coldness", ""},
      {"foo.isra.x", "foo.isra.x", ""},
      {".cold", ".cold", ""},
      {"plain", "plain", ""},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.symbol);
    const kelto::stacktrace::symbols::clone_name split =
        kelto::stacktrace::symbols::split_clone(c.symbol);
    EXPECT_EQ(split.base, c.base);
    EXPECT_EQ(split.marks, c.marks);
  }
}

}  // namespace

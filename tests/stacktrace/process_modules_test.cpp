// The POSIX backend's own reading of /proc/self/maps reports the modules libdw's own reading
// reports: for this process, and for maps texts with the layouts that could tell them apart.
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "stacktrace/symbols/libdw/process_modules.hpp"

namespace {

char* debuginfo_path = nullptr;
const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                  &debuginfo_path};

using module_list = std::vector<std::tuple<std::string, Dwarf_Addr, Dwarf_Addr>>;

int collect(Dwfl_Module* module, void**, const char* name, Dwarf_Addr, void* out) {
  Dwarf_Addr begin = 0;
  Dwarf_Addr end = 0;
  dwfl_module_info(module, nullptr, &begin, &end, nullptr, nullptr, nullptr, nullptr);
  static_cast<module_list*>(out)->emplace_back(name, begin, end);
  return DWARF_CB_OK;
}

// The modules a session holds after `report` ran between the report's begin and end.
template <typename Report>
module_list modules_after(Report report) {
  Dwfl* session = dwfl_begin(&callbacks);
  EXPECT_NE(session, nullptr);
  module_list modules;
  if (session == nullptr) return modules;
  dwfl_report_begin(session);
  const bool reported = report(session);
  dwfl_report_end(session, nullptr, nullptr);
  EXPECT_TRUE(reported);
  dwfl_getmodules(session, collect, &modules, 0);
  dwfl_end(session);
  return modules;
}

// As libdw reports them, but that a mapping of a file's start begins another module (see
// AMappingOfTheFileStartBeginsAnotherModule below; ThreadSanitizer's run-time maps one file's start
// many times in a row): where libdw has one module of a run of a path, ours are that run in pieces.
TEST(ProcessModules, ThisProcessAsLibdwReportsIt) {
  const module_list libdw =
      modules_after([](Dwfl* session) { return dwfl_linux_proc_report(session, getpid()) == 0; });
  const module_list ours = modules_after(
      [](Dwfl* session) { return kelto::stacktrace::symbols::report_process_modules(session); });
  EXPECT_GT(libdw.size(), 3u);
  // Ours merged back where pieces of one path follow each other, as libdw's run takes them.
  module_list merged;
  for (const auto& module : ours) {
    if (!merged.empty() && std::get<0>(merged.back()) == std::get<0>(module)) {
      std::get<2>(merged.back()) = std::get<2>(module);
    } else {
      merged.push_back(module);
    }
  }
  EXPECT_EQ(merged, libdw);
}

TEST(ProcessModules, MapsTextsAsLibdwReadsThem) {
  const char* const texts[] = {
      // The usual layout: segments of one file in a row, anonymous memory after some.
      "55d0a0000000-55d0a0002000 r--p 00000000 fe:00 100 /usr/bin/prog\n"
      "55d0a0002000-55d0a0008000 r-xp 00002000 fe:00 100 /usr/bin/prog\n"
      "55d0a0008000-55d0a0009000 rw-p 00008000 fe:00 100 /usr/bin/prog\n"
      "55d0a1000000-55d0a1021000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000028000 r--p 00000000 fe:00 200 /usr/lib/libc.so.6\n"
      "7f0000028000-7f00001bd000 r-xp 00028000 fe:00 200 /usr/lib/libc.so.6\n"
      "7f00001bd000-7f00001c1000 rw-p 001bc000 fe:00 200 /usr/lib/libc.so.6\n"
      "7f00001c1000-7f00001ce000 rw-p 00000000 00:00 0\n"
      "7f00001ce000-7f00001d0000 r--p 00000000 fe:00 300 /usr/lib/libm.so.6\n"
      "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n",
      // Anonymous memory between two runs of one file, and a gap of the file itself.
      "7f0000000000-7f0000002000 r--p 00000000 fe:00 400 /lib/a.so\n"
      "7f0000002000-7f0000004000 rw-p 00000000 00:00 0\n"
      "7f0000004000-7f0000006000 r-xp 00002000 fe:00 400 /lib/a.so\n"
      "7f0000006000-7f0000008000 ---p 00004000 fe:00 400 /lib/a.so\n",
      // One file twice with another between; a file whose path has spaces; a deleted file.
      "7f0000000000-7f0000002000 r--p 00000000 fe:00 500 /lib/b.so\n"
      "7f0000002000-7f0000004000 r--p 00000000 fe:00 600 /lib/c d.so\n"
      "7f0000004000-7f0000006000 r--p 00000000 fe:00 500 /lib/b.so\n"
      "7f0000010000-7f0000012000 r-xp 00000000 fe:00 700 /tmp/gone.so (deleted)\n",
      // One path for two files in a row (a file replaced while mapped).
      "7f0000000000-7f0000002000 r--p 00000000 fe:00 800 /lib/e.so\n"
      "7f0000002000-7f0000004000 r--p 00002000 fe:01 800 /lib/e.so\n"
      "7f0000004000-7f0000006000 r--p 00002000 fe:01 801 /lib/e.so\n",
      // No line end after the last line.
      "7f0000000000-7f0000002000 r--p 00000000 fe:00 900 /lib/g.so",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string copy(text);
    const module_list libdw = modules_after([&copy](Dwfl* session) {
      FILE* maps = fmemopen(const_cast<char*>(copy.data()), copy.size(), "r");
      if (maps == nullptr) return false;
      const int failed = dwfl_linux_proc_maps_report(session, maps);
      std::fclose(maps);
      return failed == 0;
    });
    const module_list ours = modules_after([&copy](Dwfl* session) {
      return kelto::stacktrace::symbols::report_mapped_modules(session, copy.data(), copy.size(),
                                                               1);
    });
    EXPECT_FALSE(libdw.empty());
    EXPECT_EQ(ours, libdw);
  }
}

// libelf maps a file that libdw reads (private, from its start), and that mapping may lie just
// before the loader's mappings of the same file. libdw's reading takes both for one run, which
// starts the module too low; ours starts another module at each mapping of the file's start.
TEST(ProcessModules, AMappingOfTheFileStartBeginsAnotherModule) {
  const std::string text =
      "7f0000000000-7f0000004000 rw-p 00000000 fe:00 100 /lib/a.so\n"
      "7f0000004000-7f0000005000 r--p 00000000 fe:00 100 /lib/a.so\n"
      "7f0000005000-7f0000006000 r-xp 00001000 fe:00 100 /lib/a.so\n"
      "7f0000006000-7f0000008000 rw-p 00002000 fe:00 100 /lib/a.so\n";
  const module_list ours = modules_after([&text](Dwfl* session) {
    return kelto::stacktrace::symbols::report_mapped_modules(session, text.data(), text.size(), 1);
  });
  const module_list want = {{"/lib/a.so", 0x7f0000000000, 0x7f0000004000},
                            {"/lib/a.so", 0x7f0000004000, 0x7f0000008000}};
  EXPECT_EQ(ours, want);
}

// A run that libdw refuses (one file under two paths, as when a file is renamed while mapped) is
// refused too: the caller then asks libdw, as before.
TEST(ProcessModules, RunsLibdwRefusesAreRefused) {
  const char* const texts[] = {
      "7f0000002000-7f0000004000 r--p 00002000 fe:01 800 /lib/e.so\n"
      "7f0000004000-7f0000006000 r--p 00004000 fe:01 800 /lib/f.so\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string copy(text);
    Dwfl* session = dwfl_begin(&callbacks);
    ASSERT_NE(session, nullptr);
    dwfl_report_begin(session);
    FILE* maps = fmemopen(const_cast<char*>(copy.data()), copy.size(), "r");
    ASSERT_NE(maps, nullptr);
    EXPECT_NE(dwfl_linux_proc_maps_report(session, maps), 0);
    std::fclose(maps);
    dwfl_report_end(session, nullptr, nullptr);
    dwfl_report_begin(session);
    EXPECT_FALSE(
        kelto::stacktrace::symbols::report_mapped_modules(session, copy.data(), copy.size(), 1));
    dwfl_report_end(session, nullptr, nullptr);
    dwfl_end(session);
  }
}

// Lines of another form are not guessed at: the caller asks libdw instead.
TEST(ProcessModules, ALineOfAnotherFormIsRefused) {
  const char* const lines[] = {
      "7f0000000000 r--p 00000000 fe:00 100 /lib/a.so",
      "7f0000000000-7f0000002000",
      "7f0000000000-7f0000002000 r--p 00000000 fe 100 /lib/a.so",
      "7f000000000g-7f0000002000 r--p 00000000 fe:00 100 /lib/a.so",
      "7f0000002000-7f0000000000 r--p 00000000 fe:00 100 /lib/a.so",
      "7f0000000000-7f0000002000 r--p 00000000 fe:00 x /lib/a.so",
      "",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    kelto::stacktrace::symbols::mapping m;
    EXPECT_FALSE(kelto::stacktrace::symbols::parse_mapping(line, std::string(line).size(), m));
  }
}

}  // namespace

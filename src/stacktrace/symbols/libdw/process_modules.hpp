// The modules mapped into this process, reported to a libdw session as dwfl_linux_proc_report()
// reports them (one module per run of mappings of one file, named by its path; the vDSO by libdw's
// own name for it), from /proc/self/maps read by a parser of our own: libdw parses each line with
// sscanf, which was a sixth of the first resolution's cost. Unlike libdw, a mapping of the file's
// start begins another module: libelf maps the files libdw reads, and such a mapping next to the
// loader's would otherwise start the module at the wrong address.
#pragma once

#include <elfutils/libdwfl.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelto::stacktrace::symbols {

// One line of /proc/self/maps; false for a line of another form.
struct mapping {
  unsigned long long start = 0;
  unsigned long long end = 0;
  unsigned long long offset = 0;  // in the file
  unsigned long long device_major = 0;
  unsigned long long device_minor = 0;
  unsigned long long inode = 0;
  const char* path = nullptr;  // not NUL-terminated: path_size bytes; empty for anonymous memory
  std::size_t path_size = 0;
};
bool parse_mapping(const char* line, std::size_t size, mapping& out);

// A module as reported: its name, its addresses and its file's identity (0 and 0 for the vDSO).
struct module_file {
  std::string name;
  unsigned long long start = 0;
  unsigned long long end = 0;
  unsigned long long device = 0;  // major << 32 | minor
  unsigned long long inode = 0;
};

// Reports the modules that a maps text lists, between dwfl_report_begin() and dwfl_report_end();
// the vDSO is named for process `pid`. False for a line of another form or a module libdw refuses.
// Each module reported is appended to `files` when given.
bool report_mapped_modules(Dwfl* session, const char* text, std::size_t size, int pid,
                           std::vector<module_file>* files = nullptr);

// The same for this process's /proc/self/maps. False when it cannot be read or reported: the
// caller asks libdw instead.
bool report_process_modules(Dwfl* session, std::vector<module_file>* files = nullptr);

}  // namespace kelto::stacktrace::symbols

/*
 * Parses a maps text line by line and gives libdw one module per run of mappings of one file.
 * parse_mapping() cuts a line into fields with helpers that share one cursor, and
 * report_mapped_modules() folds the mappings into a single open run. report() closes that run when
 * another file, a new image or the vDSO follows, and once more at the end of the text. A failure
 * returns false at once and takes back nothing reported or listed before it.
 */
#include "stacktrace/symbols/libdw/process_modules.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/process_maps.hpp"

namespace kelto::stacktrace::symbols {
namespace {

// Reads hex digits up to `stop` and leaves p after it. The separator must be there, so a line cut
// short fails; more than 16 digits would not fit 64 bits and fail too.
bool hex_field(const char*& p, const char* end, char stop, unsigned long long& value) {
  const char* start = p;
  value = 0;
  while (p < end && *p != stop) {
    const char c = *p;
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
    ++p;
  }
  if (p == start || p == end || p - start > 16) return false;
  ++p;  // the separator
  return true;
}

// Takes no separator: the inode may be the last thing on the line, when the mapping has no path.
bool decimal_field(const char*& p, const char* end, unsigned long long& value) {
  const char* start = p;
  value = 0;
  while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
  return p != start && p - start <= 20;
}

bool skip_field(const char*& p, const char* end) {
  const char* start = p;
  while (p < end && *p != ' ') ++p;
  if (p == start || p == end) return false;
  ++p;
  return true;
}

struct module_run {
  bool open = false;
  unsigned long long start = 0;
  unsigned long long end = 0;
  unsigned long long device_major = 0;
  unsigned long long device_minor = 0;
  unsigned long long inode = 0;
  std::string path;
};

bool report(Dwfl* session, module_run& run, std::vector<module_file>* files) {
  if (!run.open) return true;
  run.open = false;
  // Listed before libdw is asked, so a module it refuses is in `files` too. Device 8:1 is stored
  // as 0x800000001.
  if (files != nullptr) {
    files->push_back(module_file{run.path, run.start, run.end,
                                 run.device_major << 32 | run.device_minor, run.inode});
  }
  return dwfl_report_module(session, run.path.c_str(), run.start, run.end) != nullptr;
}

}  // namespace

bool parse_mapping(const char* line, std::size_t size, mapping& out) {
  const char* p = line;
  const char* const end = line + size;
  // The order of the calls is the order of the fields, as each starts where the one before it
  // stopped.
  if (!hex_field(p, end, '-', out.start) || !hex_field(p, end, ' ', out.end)) return false;
  if (!skip_field(p, end) || !hex_field(p, end, ' ', out.offset) ||
      !hex_field(p, end, ':', out.device_major) || !hex_field(p, end, ' ', out.device_minor) ||
      !decimal_field(p, end, out.inode)) {
    return false;
  }
  while (p < end && *p == ' ') ++p;
  // Points into the caller's text, so it is valid only as long as that is. Spaces inside the path
  // are kept.
  out.path = p;
  out.path_size = static_cast<std::size_t>(end - p);
  return out.start < out.end;
}

bool report_mapped_modules(Dwfl* session, const char* text, std::size_t size, int pid,
                           std::vector<module_file>* files) {
  module_run run;
  const char* line = text;
  const char* const end = text + size;
  while (line < end) {
    const char* next = static_cast<const char*>(std::memchr(line, '\n', end - line));
    const char* line_end = next != nullptr ? next : end;
    mapping m;
    if (!parse_mapping(line, static_cast<std::size_t>(line_end - line), m)) return false;
    line = next != nullptr ? next + 1 : end;
    // The open run stays open across these lines: a later mapping of the same file still extends
    // it, over the gap.
    if (m.inode == 0) {
      if (m.path_size == 6 && std::memcmp(m.path, "[vdso]", 6) == 0) {
        // The pending run lies before the vDSO in the text, so it is reported first.
        if (!report(session, run, files)) return false;
        const std::string name = "[vdso: " + std::to_string(pid) + "]";
        if (files != nullptr) files->push_back(module_file{name, m.start, m.end, 0, 0});
        if (dwfl_report_module(session, name.c_str(), m.start, m.end) == nullptr) return false;
      }
      continue;  // anonymous memory, the heap, the stack
    }
    if (run.open) {
      const bool same_file = m.inode == run.inode && m.device_major == run.device_major &&
                             m.device_minor == run.device_minor;
      const bool same_path =
          run.path.size() == m.path_size && std::memcmp(run.path.data(), m.path, m.path_size) == 0;
      // A mapping of the file's start begins another image of it: libelf's own mapping of the
      // file (libdw reading it) may lie just before the loader's, and one run of both would
      // start the module too low and shift every address in it.
      if (same_file && same_path && m.offset != 0) {
        // Mappings 1000-2000 at offset 0 and 2000-5000 at offset 1000 become one module,
        // 1000-5000.
        run.end = m.end;
        continue;
      }
      // One file under two paths (renamed while mapped): libdw refuses it, and so do we.
      if (same_file && !same_path) return false;
    }
    if (!report(session, run, files)) return false;
    run.open = true;
    run.start = m.start;
    run.end = m.end;
    run.device_major = m.device_major;
    run.device_minor = m.device_minor;
    run.inode = m.inode;
    run.path.assign(m.path, m.path_size);
  }
  // No later mapping closes the last run. An empty text gets here with none open and succeeds.
  return report(session, run, files);
}

bool report_process_modules(Dwfl* session, std::vector<module_file>* files) {
  std::string text;
  if (!platform::read_process_maps(text)) return false;
  return report_mapped_modules(session, text.data(), text.size(), getpid(), files);
}

}  // namespace kelto::stacktrace::symbols

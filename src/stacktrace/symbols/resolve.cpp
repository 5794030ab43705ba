#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kelto/stacktrace/symbols.hpp"
#include "platform/thread.hpp"
#include "stacktrace/index_text.hpp"
#include "stacktrace/symbols/reader.hpp"
#include "stacktrace/symbols/resolver.hpp"

namespace kelto::stacktrace {
namespace {

// A return address follows its call: the byte before it lies in the call instruction, on the
// call's line and inside any function inlined there (the return address may already belong to
// the next line or the next function).
const void* call_address(const void* address) {
  const auto value = reinterpret_cast<std::uintptr_t>(address);
  return reinterpret_cast<const void*>(value - 1);
}

// The trace value's constructor is inline and captures where it stands, so the first frame of a
// trace lies inside it, inlined into the function that made the trace. That is the library's own
// code, not the user's: the frame is described from the function that made the trace.
bool is_capture_code(const symbols::symbol_location& at) {
  constexpr std::string_view header = "kelto/stacktrace/stacktrace.hpp";
  const std::string& file = at.file;
  if (file.size() < header.size()) return false;
  const std::size_t start = file.size() - header.size();
  for (std::size_t i = 0; i < header.size(); ++i) {
    // Windows paths separate with either slash.
    const char c = file[start + i] == '\\' ? '/' : file[start + i];
    if (c != header[i]) return false;
  }
  return true;
}

void fill(resolved_frame& out, const std::string& module,
          std::vector<symbols::symbol_location>& locations) {
  out.module = module;
  std::size_t first = 0;
  while (locations.size() - first > 1 && is_capture_code(locations[first])) ++first;
  if (locations.size() == first) return;
  out.function = std::move(locations[first].function);
  out.source_file = std::move(locations[first].file);
  out.source_line = locations[first].line;
  out.inlined_into.reserve(locations.size() - first - 1);
  for (std::size_t i = first + 1; i < locations.size(); ++i) {
    source_location at;
    at.function = std::move(locations[i].function);
    at.file = std::move(locations[i].file);
    at.line = locations[i].line;
    out.inlined_into.push_back(std::move(at));
  }
}

// The modules met so far in one batch: frames of one module share its lookup.
class module_list {
 public:
  const symbols::symbol_module* find(const void* address) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    for (const auto& module : modules_) {
      if (value >= module.begin && value < module.end) return &module;
    }
    symbols::symbol_module module;
    if (!symbols::find_symbol_module(address, module)) return nullptr;
    // A module that does not cover the address it was found for would be found again for ever.
    if (value < module.begin || value >= module.end) return nullptr;
    modules_.push_back(std::move(module));
    return &modules_.back();
  }

 private:
  std::vector<symbols::symbol_module> modules_;
};

void append_location(std::string& out, const std::string& function, const std::string& file,
                     std::size_t line) {
  out += function;
  if (file.empty()) return;
  if (!function.empty()) out += ' ';
  out += "at ";
  out += file;
  if (line != 0) {
    out += ':';
    out += std::to_string(line);
  }
}

// What follows the basic text of a frame: the function and place, then the inlined calls.
void append_resolved(std::string& out, const resolved_frame& f) {
  if (f.function.empty() && f.source_file.empty()) return;
  out += ": ";
  append_location(out, f.function, f.source_file, f.source_line);
  for (const source_location& at : f.inlined_into) {
    out += "\n    inlined into ";
    append_location(out, at.function, at.file, at.line);
  }
}

// Built when the library is loaded and kept to the end of the process, like the symbol service's
// own state: no destructor runs while another thread may still resolve, and no guard of a first
// use can be held by another thread when the process forks.
detail::resolver* const process_instance = [] {
  auto* made = new detail::resolver();
  // A fork from another thread while this one resolves must leave the child a free lock.
  platform::on_fork([] { process_instance->hold_for_fork(); },
                    [] { process_instance->release_after_fork(); },
                    [] { process_instance->release_after_fork(); });
  return made;
}();

detail::resolver& process_resolver() { return *process_instance; }

}  // namespace

namespace detail {

bool resolver::recall(std::uintptr_t address, const symbols::symbol_module& module,
                      std::vector<symbols::symbol_location>& locations) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = known_.find(address);
  if (it == known_.end() || it->second.module_begin != module.begin ||
      it->second.module_path != module.path || it->second.module_device != module.device ||
      it->second.module_inode != module.inode) {
    return false;
  }
  locations = it->second.locations;
  return true;
}

void resolver::remember(std::uintptr_t address, const symbols::symbol_module& module,
                        const std::vector<symbols::symbol_location>& locations) {
  std::lock_guard<std::mutex> hold(lock_);
  if (known_.size() >= known_limit) known_.clear();
  known_[address] =
      known_address{module.begin, module.path, module.device, module.inode, locations};
}

std::size_t resolver::known_size() {
  std::lock_guard<std::mutex> hold(lock_);
  return known_.size();
}

void resolver::resolve(resolved_frame* frames, std::size_t size) {
  module_list modules;
  std::vector<symbols::symbol_location> locations;
  for (std::size_t i = 0; i < size; ++i) {
    resolved_frame& out = frames[i];
    if (out.address.empty()) continue;
    const void* code = call_address(out.address.address());
    const symbols::symbol_module* module = modules.find(code);
    if (module == nullptr) continue;
    const auto key = reinterpret_cast<std::uintptr_t>(code);
    // An answer given while the module went away is not kept: the module may come back.
    if (!recall(key, *module, locations) && symbols::describe_code(*module, code, locations)) {
      remember(key, *module, locations);
    }
    fill(out, module->name, locations);
  }
}

}  // namespace detail

resolved_frame resolve(const frame& f) {
  resolved_frame out;
  out.address = f;
  process_resolver().resolve(&out, 1);
  return out;
}

std::vector<resolved_frame> resolve(const frame* frames, std::size_t size) {
  std::vector<resolved_frame> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i].address = frames[i];
  process_resolver().resolve(out.data(), size);
  return out;
}

std::string to_string(const resolved_frame& f) {
  std::string text = to_string(f.address);
  append_resolved(text, f);
  return text;
}

std::string to_string(const std::vector<resolved_frame>& frames) {
  std::string text;
  text.reserve(frames.size() * 160);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Numbered as the basic listing numbers its lines (digit grouping included).
    detail::append_line_prefix(text, i);
    text += to_string(frames[i].address);
    append_resolved(text, frames[i]);
    text += '\n';
  }
  return text;
}

}  // namespace kelto::stacktrace

// The stack-trace interface with nothing behind it: no capture, no lookup, no text. No operation
// reads its arguments.
#include "kelto/stacktrace/frame.hpp"

namespace kelto::stacktrace {

namespace detail {

std::size_t this_thread_frames::collect(native_frame_ptr_t*, std::size_t, std::size_t) noexcept {
  return 0;
}

std::size_t dump(void*, const native_frame_ptr_t*, std::size_t) { return 0; }

std::size_t dump(const char*, const native_frame_ptr_t*, std::size_t) { return 0; }

std::string to_string(const frame*, std::size_t) { return std::string(); }

}  // namespace detail

std::string frame::name() const { return std::string(); }

std::string frame::source_file() const { return std::string(); }

std::size_t frame::source_line() const { return 0; }

std::string to_string(const frame&) { return std::string(); }

}  // namespace kelto::stacktrace

#include "platform/stack.hpp"

#include <cstdint>

#include "common/compiler.hpp"
#include "kelto/stacktrace/frame.hpp"
#include "stacktrace/basic/format.hpp"

namespace kelto::stacktrace {

namespace detail {

KELTO_NOINLINE std::size_t this_thread_frames::collect(native_frame_ptr_t* out_frames,
                                                       std::size_t max_frames_count,
                                                       std::size_t skip) noexcept {
  // The system counts from this very frame; its counts are 32 bits wide.
  const std::uint16_t captured = platform::capture_stack_back_trace(
      static_cast<std::uint32_t>(skip), static_cast<std::uint32_t>(max_frames_count), out_frames);
  // Keeps this frame on the stack during the capture (no tail call).
  KELTO_COMPILER_BARRIER();
  return captured;
}

std::size_t dump(void*, const native_frame_ptr_t*, std::size_t) { return 0; }

std::size_t dump(const char*, const native_frame_ptr_t*, std::size_t) { return 0; }

std::size_t module_path_length(const void* address, char (&path)[module_path_size]) noexcept {
  path[0] = '\0';
  const void* base = nullptr;
  if (!platform::region_allocation_base(address, &base)) return 0;
  // Free memory has no allocation base; a null module handle would name the executable.
  if (base == nullptr) return 0;
  const std::uint32_t length = platform::module_file_name(base, path, module_path_size);
  if (length == 0) {
    path[0] = '\0';
    return 0;
  }
  // A path cut to the buffer is reported as the buffer's size; its text ends before the NUL.
  return length < module_path_size ? length : module_path_size - 1;
}

char* module_path_of(const void* address, char (&path)[module_path_size]) noexcept {
  module_path_length(address, path);
  return path;
}

}  // namespace detail

std::string frame::name() const { return std::string(); }

std::string frame::source_file() const { return std::string(); }

std::size_t frame::source_line() const { return 0; }

}  // namespace kelto::stacktrace

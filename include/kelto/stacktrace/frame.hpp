// Stack frames of the calling thread: capture, what is known of each address, and its text.
// kelto_stacktrace_basic implements this interface; kelto_stacktrace_noop implements the same
// names and returns nothing. An application links one of the two.
#pragma once

#include <cstddef>
#include <string>

#include "kelto/stacktrace/api.hpp"

namespace kelto::stacktrace {

/// One code address, nothing else: an array of frames has the layout of an array of addresses.
/// A captured frame holds a return address, the byte after the call; the frame a signal
/// interrupted holds the byte after the first byte of the interrupted instruction, so that it
/// reads the same way (the byte before the address is the code the frame was at).
class frame {
 public:
  /// The address type a frame holds.
  using native_frame_ptr_t = const void*;

  /// The empty frame: no address.
  constexpr frame() noexcept : address_(nullptr) {}
  /// The frame of a code address.
  constexpr explicit frame(native_frame_ptr_t address) noexcept : address_(address) {}

  /// The code address.
  constexpr native_frame_ptr_t address() const noexcept { return address_; }
  /// True for the frame without an address.
  constexpr bool empty() const noexcept { return address_ == nullptr; }

  /// The function's name; empty where the library cannot tell.
  KELTO_STACKTRACE_API std::string name() const;
  /// The source file; empty where the library cannot tell.
  KELTO_STACKTRACE_API std::string source_file() const;
  /// The source line; 0 where the library cannot tell.
  KELTO_STACKTRACE_API std::size_t source_line() const;

  /// Same address.
  friend constexpr bool operator==(const frame& a, const frame& b) noexcept {
    return a.address_ == b.address_;
  }
  /// Different addresses.
  friend constexpr bool operator!=(const frame& a, const frame& b) noexcept {
    return a.address_ != b.address_;
  }

 private:
  native_frame_ptr_t address_;
};

static_assert(sizeof(frame) == sizeof(const void*), "a frame is exactly one address");

/// "0x" and sixteen upper-case hexadecimal digits, then " in " and the module's path when known.
KELTO_STACKTRACE_API std::string to_string(const frame& f);

namespace detail {

using native_frame_ptr_t = frame::native_frame_ptr_t;

// One line per frame: the index (one leading space below 10, grouped as the global locale groups
// digits), "# ", the frame's text and a line feed.
KELTO_STACKTRACE_API std::string to_string(const frame* frames, std::size_t size);

// Writing frames to a handle or a named file is not offered: both return 0 and touch nothing.
KELTO_STACKTRACE_API std::size_t dump(void* handle, const native_frame_ptr_t* frames,
                                      std::size_t size);
KELTO_STACKTRACE_API std::size_t dump(const char* file, const native_frame_ptr_t* frames,
                                      std::size_t size);

struct this_thread_frames {
  // Stores up to max_frames_count return addresses of the calling thread, innermost first, after
  // skipping `skip` of them; frame 0 lies in collect itself. Both counts act as their low 32 bits.
  // Returns the number stored.
  KELTO_STACKTRACE_API static std::size_t collect(native_frame_ptr_t* out_frames,
                                                  std::size_t max_frames_count,
                                                  std::size_t skip) noexcept;
};

}  // namespace detail
}  // namespace kelto::stacktrace

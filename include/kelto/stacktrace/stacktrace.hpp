// The calling thread's stack as a value: capture, count, index, iterate and print its frames.
//
//   std::cout << kelto::stacktrace::stacktrace();
//
// Over kelto_stacktrace_noop every trace is empty.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "kelto/stacktrace/frame.hpp"

namespace kelto::stacktrace {

/// The return addresses of one thread's stack at one moment, innermost frame first.
///
/// A trace of up to inline_capacity frames lives inside the object: capturing it does not
/// allocate. A deeper capture allocates room for max_depth frames once.
class stacktrace {
 public:
  /// The frame type the trace holds.
  using value_type = frame;
  /// Iterators run over a contiguous array of frames.
  using const_iterator = const frame*;
  /// Same as const_iterator: frames of a captured trace do not change.
  using iterator = const_iterator;
  /// Count of frames.
  using size_type = std::size_t;

  /// Frames held without allocating.
  static constexpr size_type inline_capacity = 32;
  /// The depth a default capture stops at.
  static constexpr size_type default_max_depth = 128;

  /// Captures the calling thread's stack. Frame 0 is the function that constructs the trace;
  /// the first `skip` frames from there are left out and at most `max_depth` are kept.
  [[gnu::always_inline]] explicit stacktrace(size_type skip = 0,
                                             size_type max_depth = default_max_depth) {
    // Always inlined, so that frame 1 of collect (frame 0 lies in collect itself) is the caller's
    // and the capture walks no frame more than a bare collect.
    const size_type own = 1;
    const size_type first = max_depth < inline_capacity ? max_depth : inline_capacity;
    size_ = detail::this_thread_frames::collect(addresses(inline_.at), first, skip + own);
    if (size_ == inline_capacity && max_depth > inline_capacity) {
      // Possibly deeper: capture again into room for the whole depth asked for.
      heap_.reset(new frame[max_depth]);
      size_ = detail::this_thread_frames::collect(addresses(heap_.get()), max_depth, skip + own);
    }
  }

  /// A copy of another trace's frames.
  stacktrace(const stacktrace& other) : size_(other.size_) { copy_frames(other); }
  /// Takes the other trace's frames; the other is left empty.
  stacktrace(stacktrace&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)) {
    if (!heap_) copy_inline(other);
    other.size_ = 0;
  }
  /// Replaces this trace's frames with a copy of another's; unchanged if the copy fails.
  stacktrace& operator=(const stacktrace& other) {
    if (this != &other) *this = stacktrace(other);
    return *this;
  }
  /// Takes the other trace's frames; the other is left empty.
  stacktrace& operator=(stacktrace&& other) noexcept {
    if (this != &other) {
      heap_ = std::move(other.heap_);
      size_ = other.size_;
      if (!heap_) copy_inline(other);
      other.size_ = 0;
    }
    return *this;
  }
  /// Frees an allocated frame array, if any.
  ~stacktrace() = default;

  /// Number of frames captured.
  size_type size() const noexcept { return size_; }
  /// True when no frame was captured (always so over kelto_stacktrace_noop).
  bool empty() const noexcept { return size_ == 0; }
  /// The frames as a contiguous array of size() elements.
  const frame* data() const noexcept { return heap_ ? heap_.get() : inline_.at; }
  /// Frame `i`, 0 being the innermost; `i` must be below size().
  const frame& operator[](size_type i) const noexcept { return data()[i]; }
  /// The innermost frame.
  const_iterator begin() const noexcept { return data(); }
  /// Past the outermost frame.
  const_iterator end() const noexcept { return data() + size_; }

 private:
  static detail::native_frame_ptr_t* addresses(frame* frames) noexcept {
    // A frame is exactly one address (checked where frame is defined).
    return reinterpret_cast<detail::native_frame_ptr_t*>(frames);
  }
  void copy_inline(const stacktrace& other) noexcept {
    for (size_type i = 0; i < size_; ++i) inline_.at[i] = other.inline_.at[i];
  }
  void copy_frames(const stacktrace& other) {
    frame* to = inline_.at;
    if (size_ > inline_capacity) {
      heap_.reset(new frame[size_]);
      to = heap_.get();
    }
    const frame* from = other.data();
    for (size_type i = 0; i < size_; ++i) to[i] = from[i];
  }

  // Left unwritten until a capture fills it: a capture costs what collect costs.
  union inline_frames {
    inline_frames() noexcept {}
    frame at[inline_capacity];
  };

  size_type size_ = 0;
  std::unique_ptr<frame[]> heap_;
  inline_frames inline_;
};

/// One line per frame: its index, "# " and the frame's text; empty for an empty trace.
inline std::string to_string(const stacktrace& trace) {
  return detail::to_string(trace.data(), trace.size());
}

/// Writes to_string(trace).
inline std::ostream& operator<<(std::ostream& os, const stacktrace& trace) {
  return os << to_string(trace);
}

/// Writes to_string(f): the address, then the module when known.
inline std::ostream& operator<<(std::ostream& os, const frame& f) { return os << to_string(f); }

}  // namespace kelto::stacktrace

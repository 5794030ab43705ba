// An arena: hands out memory by advancing a position inside a buffer, never takes single blocks
// back, and gives everything back at once on release() or destruction. Buffers come from the
// upstream resource and grow geometrically (256, 512, 1024, ... usable bytes by default); a caller
// may supply the first buffer. One thread at a time.
#pragma once

#include <cstddef>

#include "kelto/container/api.hpp"
#include "kelto/container/pmr/memory_resource.hpp"

namespace kelto::container::pmr {

namespace detail {

// Header of every block the arena obtains from upstream; the usable bytes follow it.
struct buffer_header {
  buffer_header* next;  // the block obtained before this one, or null
  std::size_t size;     // size of the whole upstream block, header included
};

// The arena's buffers, newest first, and the resource they come from.
struct buffer_list {
  buffer_header* head = nullptr;
  memory_resource* upstream;

  explicit buffer_list(memory_resource* r) noexcept : upstream(r) {}
  buffer_list(const buffer_list&) = delete;
  buffer_list& operator=(const buffer_list&) = delete;
  ~buffer_list() { release(); }

  // Gives every block back, newest first, with its full size.
  void release() noexcept {
    buffer_header* h = head;
    head = nullptr;
    while (h != nullptr) {
      buffer_header* next = h->next;
      upstream->deallocate(h, h->size, memory_resource::default_alignment);
      h = next;
    }
  }
};

}  // namespace detail

/// An arena: allocation advances a position inside a buffer, deallocation does nothing, and
/// release() or destruction gives every buffer back to upstream. One thread at a time.
class KELTO_CONTAINER_API monotonic_buffer_resource : public memory_resource {
 public:
  /// The usable size of the first buffer of a default-constructed or released resource.
  static const std::size_t initial_next_buffer_size;

  /// A null upstream means get_default_resource(), read once here.
  explicit monotonic_buffer_resource(memory_resource* upstream = nullptr);
  /// The first buffer obtained holds at least `initial_size` bytes (a power of two, at least 16).
  explicit monotonic_buffer_resource(std::size_t initial_size, memory_resource* upstream = nullptr);
  /// Serves requests from the caller's `buffer` until it is exhausted; the buffer is never given to
  /// upstream and is not used again after release().
  monotonic_buffer_resource(void* buffer, std::size_t buffer_size,
                            memory_resource* upstream = nullptr);

  monotonic_buffer_resource(const monotonic_buffer_resource&) = delete;
  monotonic_buffer_resource& operator=(const monotonic_buffer_resource&) = delete;

  /// Gives every buffer obtained from upstream back to it.
  ~monotonic_buffer_resource() override;

  /// The resource buffers come from.
  memory_resource* upstream_resource() const noexcept;
  /// Bytes usable in the current buffer for a request of `alignment` (a power of two); `gap`
  /// receives the bytes that aligning the current position would skip.
  std::size_t remaining_storage(std::size_t alignment, std::size_t& gap) const noexcept;
  /// Bytes usable in the current buffer for a request of `alignment` (a power of two).
  std::size_t remaining_storage(std::size_t alignment) const noexcept;
  /// The current position (the first free byte), not the start of the buffer.
  const void* current_buffer() const noexcept;
  /// Usable bytes the next buffer obtained from upstream will have (at least).
  std::size_t next_buffer_size() const noexcept;

  /// Gives every buffer back to upstream; the resource is then like a default-constructed one with
  /// the same upstream.
  void release() noexcept;

 protected:
  /// Takes `bytes` from the current buffer, or from a new, larger one obtained from upstream
  /// (whose failure escapes). Alignments above 8 are refused with std::bad_alloc.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  /// Does nothing: memory comes back on release().
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  /// True only when `other` is this very resource.
  bool do_is_equal(const memory_resource& other) const noexcept override;

 private:
  void increase_next_buffer() noexcept;
  void increase_next_buffer_at_least_to(std::size_t minimum) noexcept;
  void* allocate_from_current(std::size_t aligner, std::size_t bytes) noexcept;

  detail::buffer_list buffers_;
  char* current_ = nullptr;
  std::size_t current_size_ = 0;
  std::size_t next_buffer_size_;
};

}  // namespace kelto::container::pmr

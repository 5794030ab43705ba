#include "kelto/container/pmr/monotonic_buffer_resource.hpp"

#include <cstdint>
#include <typeinfo>

#include "common/bits.hpp"
#include "common/compiler.hpp"
#include "container/pmr/bad_alloc.hpp"

namespace kelto::container::pmr {

namespace {

constexpr std::size_t header_size = sizeof(detail::buffer_header);
constexpr std::size_t half_range = SIZE_MAX / 2;  // 2^63 - 1

memory_resource* or_default(memory_resource* upstream) noexcept {
  return upstream != nullptr ? upstream : get_default_resource();
}

// The largest power of two not above n (n > 0).
std::size_t floor_power_of_two(std::size_t n) noexcept {
  return std::size_t(1) << (63 - compiler::count_leading_zeros(static_cast<std::uint64_t>(n)));
}

// Distance from `position` up to the next multiple of `alignment` (a power of two).
std::size_t alignment_gap(const char* position, std::size_t alignment) noexcept {
  return static_cast<std::size_t>(0 - reinterpret_cast<std::uintptr_t>(position)) & (alignment - 1);
}

static_assert(sizeof(std::size_t) == 8 && header_size == 16, "64-bit targets only");

std::size_t doubled(std::size_t next) noexcept { return next > half_range ? SIZE_MAX : next * 2; }

std::size_t at_least(std::size_t next, std::size_t minimum) noexcept {
  if (next >= minimum) return next;
  if (is_power_of_two(minimum) || minimum > half_range) return minimum;
  return floor_power_of_two(minimum) * 2;
}

// Obtains a buffer of `usable` bytes from upstream and puts it at the head of the list; returns
// its first usable byte.
[[gnu::noinline]] char* open_buffer(detail::buffer_list& buffers, std::size_t usable) {
  if (usable > SIZE_MAX - header_size) detail::throw_bad_alloc();
  void* block =
      buffers.upstream->allocate(usable + header_size, memory_resource::default_alignment);
  auto* header = static_cast<detail::buffer_header*>(block);
  header->next = buffers.head;
  header->size = usable + header_size;
  buffers.head = header;
  return static_cast<char*>(block) + header_size;
}

}  // namespace

const std::size_t monotonic_buffer_resource::initial_next_buffer_size = 256;

monotonic_buffer_resource::monotonic_buffer_resource(memory_resource* upstream)
    : buffers_(or_default(upstream)), next_buffer_size_(initial_next_buffer_size) {}

monotonic_buffer_resource::monotonic_buffer_resource(std::size_t initial_size,
                                                     memory_resource* upstream)
    : buffers_(or_default(upstream)), next_buffer_size_(16) {
  increase_next_buffer_at_least_to(initial_size != 0 ? initial_size : 1);
}

monotonic_buffer_resource::monotonic_buffer_resource(void* buffer, std::size_t buffer_size,
                                                     memory_resource* upstream)
    : buffers_(or_default(upstream)),
      current_(static_cast<char*>(buffer)),
      current_size_(buffer_size) {
  const std::size_t base = floor_power_of_two(
      buffer_size > initial_next_buffer_size ? buffer_size : initial_next_buffer_size);
  next_buffer_size_ = base > half_range ? SIZE_MAX : base * 2;
}

monotonic_buffer_resource::~monotonic_buffer_resource() { release(); }

memory_resource* monotonic_buffer_resource::upstream_resource() const noexcept {
  return buffers_.upstream;
}

std::size_t monotonic_buffer_resource::remaining_storage(std::size_t alignment,
                                                         std::size_t& gap) const noexcept {
  gap = alignment_gap(current_, alignment);
  return current_size_ > gap ? current_size_ - gap : 0;
}

std::size_t monotonic_buffer_resource::remaining_storage(std::size_t alignment) const noexcept {
  std::size_t gap;
  return remaining_storage(alignment, gap);
}

const void* monotonic_buffer_resource::current_buffer() const noexcept { return current_; }

std::size_t monotonic_buffer_resource::next_buffer_size() const noexcept {
  return next_buffer_size_;
}

void monotonic_buffer_resource::release() noexcept {
  buffers_.release();
  current_ = nullptr;
  current_size_ = 0;
  next_buffer_size_ = initial_next_buffer_size;
}

void monotonic_buffer_resource::increase_next_buffer() noexcept {
  next_buffer_size_ = doubled(next_buffer_size_);
}

void monotonic_buffer_resource::increase_next_buffer_at_least_to(std::size_t minimum) noexcept {
  next_buffer_size_ = at_least(next_buffer_size_, minimum);
}

void* monotonic_buffer_resource::allocate_from_current(std::size_t aligner,
                                                       std::size_t bytes) noexcept {
  char* result = current_ + aligner;
  current_ += aligner + bytes;
  current_size_ -= aligner + bytes;
  return result;
}

void* monotonic_buffer_resource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (alignment > default_alignment) detail::throw_bad_alloc();

  // The rest of the current buffer must cover the alignment gap as well as the bytes: a request
  // for 0 bytes must not step past the end when the rest is smaller than the gap.
  const std::size_t gap = alignment_gap(current_, alignment);
  if (KELTO_LIKELY(current_size_ >= gap && current_size_ - gap >= bytes)) {
    return allocate_from_current(gap, bytes);
  }

  // A new buffer; the rest of this one is abandoned. The size is raised before upstream is asked
  // and stays raised when upstream throws.
  increase_next_buffer_at_least_to(bytes);
  current_ = open_buffer(buffers_, next_buffer_size_);
  current_size_ = next_buffer_size_;
  increase_next_buffer();
  // The buffer starts on an 8-byte boundary and stricter alignments were refused above.
  return allocate_from_current(0, bytes);
}

void monotonic_buffer_resource::do_deallocate(void*, std::size_t, std::size_t) {}

bool monotonic_buffer_resource::do_is_equal(const memory_resource& other) const noexcept {
  return dynamic_cast<const monotonic_buffer_resource*>(&other) == this;
}

}  // namespace kelto::container::pmr

// The memory services over Linux's mmap and munmap. Linux gives back any page range, so nothing
// is recorded of what was mapped: callers keep their own records.
#include <unistd.h>

#include "platform/error.hpp"
#include "platform/memory.hpp"
#include "platform/linux/memory.hpp"

namespace kelto::platform {
namespace {

// The granularity is this collection's choice (the kernel maps single pages): the Windows value,
// so that the heap lays out the same segments on both systems.
constexpr std::size_t granularity = 0x10000;

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void get_memory_traits(memory_traits& traits) noexcept {
  const std::size_t page = page_size();
  traits.page_size = page;
  traits.allocation_granularity = page > granularity ? page : granularity;
  traits.releases_only_whole_mappings = false;
}

// map_high is left to the kernel, whose own placement already runs from high addresses down.
void* map(std::size_t size, unsigned options) noexcept {
  const std::size_t page = page_size();
  if (size == 0) {
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  const std::size_t length = (size + page - 1) & ~(page - 1);
  void* m = nullptr;
  if (length >= size) {
    m = (options & map_aligned) != 0
            ? linux_memory::map_aligned_pages(length, granularity > page ? granularity : page, page)
            : linux_memory::map_pages(length);
  }
  if (!m) set_last_error(error_not_enough_memory);
  return m;
}

bool unmap(void* base, std::size_t size) noexcept {
  if (linux_memory::unmap_pages(base, size)) return true;
  set_last_error(error_invalid_parameter);
  return false;
}

std::size_t whole_mapping_size(const void*) noexcept { return 0; }

}  // namespace kelto::platform

// The heap's backend over the platform layer, which the process heap of kelto_container uses
// (kelto_malloc has its own, src/malloc/page_map.cpp). The heap calls the system only through a
// backend.
#include "heap/heap.hpp"
#include "platform/diagnostics.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace kelto::container::detail {
namespace {

// Segments grow the heap upwards; direct mappings are asked for at high addresses, away from
// the segments, so that the segments have room to grow into.
void* platform_map(std::size_t size, bool top_down) noexcept {
  const std::uint32_t type =
      platform::mem_reserve | platform::mem_commit | (top_down ? platform::mem_top_down : 0u);
  return platform::virtual_alloc(nullptr, size, type, platform::page_readwrite);
}

bool platform_unmap(void* base) noexcept {
  return platform::virtual_free(base, 0, platform::mem_release);
}

}  // namespace

void spin_wait(std::uint32_t* word) noexcept {
  spin::slow_lock(word, heap_wait{platform::sleep_ms});
}

const heap_backend platform_backend{platform::get_system_info,
                                    platform_map,
                                    platform::virtual_query,
                                    platform_unmap,
                                    spin_wait,
                                    platform::tick_count,
                                    platform::sleep_ms,
                                    platform::write_standard_error};

}  // namespace kelto::container::detail

// The heap's backend over the platform layer, which the process heap of kelto_container uses
// (kelto_malloc has its own, src/malloc/page_map.cpp). The heap calls the system only through a
// backend.
#include "heap/heap.hpp"
#include "platform/diagnostics.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace kelto::container::detail {

void spin_wait(std::uint32_t* word) noexcept {
  spin::slow_lock(word, heap_wait{platform::sleep_ms});
}

const heap_backend platform_backend{platform::get_memory_traits,
                                    platform::map,
                                    platform::unmap,
                                    platform::whole_mapping_size,
                                    spin_wait,
                                    platform::tick_count,
                                    platform::sleep_ms,
                                    platform::write_standard_error};

}  // namespace kelto::container::detail

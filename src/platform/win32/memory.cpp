#include "platform/memory.hpp"

#include <windows.h>

namespace kelto::platform {

void get_system_info(system_info& info) noexcept {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  info.page_size = si.dwPageSize;
  info.allocation_granularity = si.dwAllocationGranularity;
}

void* virtual_alloc(void* address, std::size_t size, std::uint32_t type,
                    std::uint32_t protect) noexcept {
  return VirtualAlloc(address, size, type, protect);
}

std::size_t virtual_query(const void* address, memory_region& region) noexcept {
  MEMORY_BASIC_INFORMATION mbi;
  SIZE_T n = VirtualQuery(address, &mbi, sizeof mbi);
  if (n == 0) return 0;
  region.base_address = mbi.BaseAddress;
  region.allocation_base = mbi.AllocationBase;
  region.region_size = mbi.RegionSize;
  region.state = mbi.State;
  return sizeof region;
}

bool virtual_free(void* address, std::size_t size, std::uint32_t type) noexcept {
  return VirtualFree(address, size, type) != 0;
}

// Windows has no fork(): nothing to hold.
void memory_lock_for_fork() noexcept {}

void memory_unlock_after_fork() noexcept {}

}  // namespace kelto::platform

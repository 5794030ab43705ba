#include "platform/memory.hpp"

#include <windows.h>

namespace kelto::platform {

void get_memory_traits(memory_traits& traits) noexcept {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  traits.page_size = si.dwPageSize;
  traits.allocation_granularity = si.dwAllocationGranularity;
  traits.releases_only_whole_mappings = true;
}

// Every reservation starts on the allocation granularity: map_aligned asks for nothing more.
void* map(std::size_t size, unsigned options) noexcept {
  const DWORD type = MEM_RESERVE | MEM_COMMIT | ((options & map_high) != 0 ? MEM_TOP_DOWN : 0);
  return VirtualAlloc(nullptr, size, type, PAGE_READWRITE);
}

// The size is the whole reservation's, which VirtualFree takes as 0.
bool unmap(void* base, std::size_t) noexcept { return VirtualFree(base, 0, MEM_RELEASE) != 0; }

std::size_t whole_mapping_size(const void* base) noexcept {
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(base, &mbi, sizeof mbi) == 0) return 0;
  if (mbi.AllocationBase != base || mbi.BaseAddress != base || mbi.State != MEM_COMMIT) return 0;
  return mbi.RegionSize;
}

}  // namespace kelto::platform

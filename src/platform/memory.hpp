// Address space from the system: whole allocations reserved and committed at once, queried, and
// released whole. The functions mean exactly what VirtualAlloc, VirtualQuery, VirtualFree and
// GetSystemInfo mean; the backends never use the run-time heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::platform {

// Allocation types, protections, free types and region states (the Windows values).
inline constexpr std::uint32_t mem_commit = 0x1000;      // MEM_COMMIT
inline constexpr std::uint32_t mem_reserve = 0x2000;     // MEM_RESERVE
inline constexpr std::uint32_t mem_release = 0x8000;     // MEM_RELEASE
inline constexpr std::uint32_t mem_free = 0x10000;       // MEM_FREE (a region state)
inline constexpr std::uint32_t mem_top_down = 0x100000;  // MEM_TOP_DOWN
inline constexpr std::uint32_t page_readwrite = 0x04;    // PAGE_READWRITE

// The two fields of SYSTEM_INFO the collection reads.
struct system_info {
  std::uint64_t page_size;               // dwPageSize
  std::uint64_t allocation_granularity;  // dwAllocationGranularity
};

// The fields of MEMORY_BASIC_INFORMATION the collection reads.
struct memory_region {
  void* base_address;       // BaseAddress: the page that holds the queried address
  void* allocation_base;    // AllocationBase: start of the allocation holding it (null when free)
  std::size_t region_size;  // RegionSize: bytes from base_address with the same state
  std::uint32_t state;      // State: mem_commit, mem_reserve or mem_free
};

// GetSystemInfo.
void get_system_info(system_info& info) noexcept;

// VirtualAlloc(address, size, type, protect): null on failure (last_error tells why).
void* virtual_alloc(void* address, std::size_t size, std::uint32_t type,
                    std::uint32_t protect) noexcept;

// VirtualQuery(address, &region, sizeof region): the number of bytes stored, 0 on failure.
std::size_t virtual_query(const void* address, memory_region& region) noexcept;

// VirtualFree(address, size, type): true on success.
bool virtual_free(void* address, std::size_t size, std::uint32_t type) noexcept;

// Held by the owner of fork() handlers from before a fork until after it, so that the child
// finds whatever the memory services keep of their own whole and free (nothing on Windows).
void memory_lock_for_fork() noexcept;
void memory_unlock_after_fork() noexcept;

}  // namespace kelto::platform

// The page map, and the wrappers through which the heap's calls of the platform layer's mapping
// services pass (the link wraps kelto::platform::virtual_alloc and virtual_free). The heap makes
// those calls only while it holds its lock, so the map has one writer at a time; readers are
// lock-free.
#include "malloc/page_map.hpp"

#include <cstdint>

#include "platform/error.hpp"
#include "platform/memory.hpp"

// The platform layer's own services, reached through the link's wrapping.
extern "C" {
void* __real__ZN5kelto8platform13virtual_allocEPvmjj(void* address, std::size_t size,
                                                     std::uint32_t type, std::uint32_t protect);
bool __real__ZN5kelto8platform12virtual_freeEPvmj(void* address, std::size_t size,
                                                  std::uint32_t type);
}

namespace kelto::malloc_impl {
namespace {

constexpr unsigned page_shift = 12;    // 4 KiB: no mapping of the system is finer
constexpr unsigned leaf_shift = 31;    // one leaf covers 2 GiB of address space ...
constexpr unsigned address_bits = 48;  // ... of the 256 TiB a process can map
constexpr std::size_t leaf_pages = std::size_t{1} << (leaf_shift - page_shift);
constexpr std::size_t leaf_bytes = leaf_pages / 8;  // 64 KiB of bits per leaf
constexpr std::size_t leaf_count = std::size_t{1} << (address_bits - leaf_shift);

// Leaves are made on first use and never given back. The root is zero at load (1 MiB of
// address space that stays untouched outside the regions in use).
std::uint64_t* leaves[leaf_count];

std::uint64_t* leaf_for(std::uintptr_t address, bool make) noexcept {
  std::uint64_t** slot = &leaves[address >> leaf_shift];
  std::uint64_t* leaf = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (leaf || !make) return leaf;
  leaf = static_cast<std::uint64_t*>(__real__ZN5kelto8platform13virtual_allocEPvmjj(
      nullptr, leaf_bytes, platform::mem_reserve | platform::mem_commit, platform::page_readwrite));
  if (leaf) __atomic_store_n(slot, leaf, __ATOMIC_RELEASE);
  return leaf;
}

// Sets or clears the bits of every page that [base, base + size) touches. Fails (changing
// nothing) only when a leaf cannot be made, which marking may need and clearing never does.
bool mark(void* base, std::size_t size, bool on) noexcept {
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t last = first + size - 1;  // size > 0
  if ((last >> address_bits) != 0 || last < first) return false;
  if (on) {
    for (std::uintptr_t a = first >> leaf_shift; a <= (last >> leaf_shift); ++a) {
      if (!leaf_for(a << leaf_shift, true)) return false;
    }
  }
  for (std::uintptr_t page = first >> page_shift; page <= (last >> page_shift); ++page) {
    std::uint64_t* leaf = leaf_for(page << page_shift, false);
    const std::size_t bit = page & (leaf_pages - 1);
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    if (on)
      __atomic_fetch_or(&leaf[bit >> 6], mask, __ATOMIC_RELAXED);
    else if (leaf)
      __atomic_fetch_and(&leaf[bit >> 6], ~mask, __ATOMIC_RELAXED);
  }
  return true;
}

}  // namespace

bool heap_owns(const void* p) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  if ((a >> address_bits) != 0) return false;
  const std::uint64_t* leaf = __atomic_load_n(&leaves[a >> leaf_shift], __ATOMIC_ACQUIRE);
  if (!leaf) return false;
  const std::size_t bit = (a >> page_shift) & (leaf_pages - 1);
  return (__atomic_load_n(&leaf[bit >> 6], __ATOMIC_RELAXED) >> (bit & 63)) & 1;
}

}  // namespace kelto::malloc_impl

extern "C" {

// kelto::platform::virtual_alloc as the heap sees it: a mapping that cannot be entered in the map
// is given back, and the call fails as if the system had refused it.
void* __wrap__ZN5kelto8platform13virtual_allocEPvmjj(void* address, std::size_t size,
                                                     std::uint32_t type, std::uint32_t protect) {
  void* base = __real__ZN5kelto8platform13virtual_allocEPvmjj(address, size, type, protect);
  if (base && !kelto::malloc_impl::mark(base, size, true)) {
    __real__ZN5kelto8platform12virtual_freeEPvmj(base, 0, kelto::platform::mem_release);
    kelto::platform::set_last_error(kelto::platform::error_not_enough_memory);
    return nullptr;
  }
  return base;
}

// kelto::platform::virtual_free: the pages leave the map before the mapping leaves the process,
// so that no other allocator's block can ever lie in a page the map still calls the heap's.
bool __wrap__ZN5kelto8platform12virtual_freeEPvmj(void* address, std::size_t size,
                                                  std::uint32_t type) {
  kelto::platform::memory_region region{};
  const bool whole = type == kelto::platform::mem_release &&
                     kelto::platform::virtual_query(address, region) != 0 &&
                     region.allocation_base == address &&
                     region.state == kelto::platform::mem_commit;
  if (whole) kelto::malloc_impl::mark(address, region.region_size, false);
  const bool released = __real__ZN5kelto8platform12virtual_freeEPvmj(address, size, type);
  if (whole && !released) kelto::malloc_impl::mark(address, region.region_size, true);
  return released;
}

}  // extern "C"

// Whole allocations over mmap/munmap with the Windows meaning: every allocation starts on a
// 64 KiB boundary, is reserved and committed at once, can be queried, and is released only whole.
// A table of the live allocations (kept in its own mappings, never in the run-time heap) lets a
// query report an allocation's base, the region size and the state.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "common/compiler.hpp"
#include "common/spin_lock.hpp"
#include "platform/error.hpp"
#include "platform/memory.hpp"

namespace kelto::platform {
namespace {

constexpr std::size_t granularity = 0x10000;

struct allocation {
  std::uintptr_t base;
  std::size_t size;  // page-rounded
};

// Sorted by base; guarded by a spin word (calls are rare and short).
struct allocation_table {
  allocation* entries;
  std::size_t count;
  std::size_t capacity;
  std::uint32_t lock;
};

allocation_table table{nullptr, 0, 0, 0};

void lock_table() noexcept { spin::lock(&table.lock, spin::pause_wait{}); }

void unlock_table() noexcept { spin::unlock(&table.lock); }

struct table_guard {
  table_guard() noexcept { lock_table(); }
  ~table_guard() { unlock_table(); }
};

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Index of the first entry whose base is above address.
std::size_t upper_bound(std::uintptr_t address) noexcept {
  std::size_t lo = 0, hi = table.count;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (table.entries[mid].base <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool reserve_entry() noexcept {
  if (table.count < table.capacity) return true;
  std::size_t capacity = table.capacity ? table.capacity * 2 : page_size() / sizeof(allocation);
  void* fresh = mmap(nullptr, capacity * sizeof(allocation), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return false;
  if (table.entries) {
    std::memcpy(fresh, table.entries, table.count * sizeof(allocation));
    munmap(table.entries, table.capacity * sizeof(allocation));
  }
  table.entries = static_cast<allocation*>(fresh);
  table.capacity = capacity;
  return true;
}

}  // namespace

void get_system_info(system_info& info) noexcept {
  info.page_size = page_size();
  info.allocation_granularity = granularity;
}

void* virtual_alloc(void* address, std::size_t size, std::uint32_t type,
                    std::uint32_t protect) noexcept {
  // Only what the collection asks for: fresh memory, reserved and committed together, read-write.
  // mem_top_down is a placement hint the kernel's own policy stands in for.
  if (address != nullptr || size == 0 ||
      (type & (mem_reserve | mem_commit)) != (mem_reserve | mem_commit) ||
      (type & ~(mem_reserve | mem_commit | mem_top_down)) != 0 || protect != page_readwrite) {
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  const std::size_t page = page_size();
  if (size > SIZE_MAX - granularity - page) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  const std::size_t length = (size + page - 1) & ~(page - 1);
  const std::size_t span = length + granularity - page;
  table_guard guard;
  if (!reserve_entry()) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  // Cut the mapping down to a granularity-aligned allocation of exactly length bytes.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t base = (start + granularity - 1) & ~(granularity - 1);
  if (base > start) munmap(raw, base - start);
  const std::uintptr_t end = start + span;
  if (end > base + length) munmap(reinterpret_cast<void*>(base + length), end - (base + length));

  const std::size_t at = upper_bound(base);
  std::memmove(&table.entries[at + 1], &table.entries[at], (table.count - at) * sizeof(allocation));
  table.entries[at] = allocation{base, length};
  ++table.count;
  return reinterpret_cast<void*>(base);
}

std::size_t virtual_query(const void* address, memory_region& region) noexcept {
  const std::size_t page = page_size();
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t page_base = a & ~(page - 1);
  table_guard guard;
  const std::size_t at = upper_bound(a);
  region.base_address = reinterpret_cast<void*>(page_base);
  if (at > 0 && a - table.entries[at - 1].base < table.entries[at - 1].size) {
    const allocation& e = table.entries[at - 1];
    region.allocation_base = reinterpret_cast<void*>(e.base);
    region.region_size = e.base + e.size - page_base;
    region.state = mem_commit;
  } else {
    // Free address space up to the next allocation (or one page when none follows).
    region.allocation_base = nullptr;
    region.region_size = at < table.count ? table.entries[at].base - page_base : page;
    region.state = mem_free;
  }
  return sizeof region;
}

void memory_lock_for_fork() noexcept { lock_table(); }

void memory_unlock_after_fork() noexcept { unlock_table(); }

bool virtual_free(void* address, std::size_t size, std::uint32_t type) noexcept {
  if (type != mem_release || size != 0) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address);
  table_guard guard;
  const std::size_t at = upper_bound(a);
  if (at == 0 || table.entries[at - 1].base != a) {
    set_last_error(error_invalid_address);
    return false;
  }
  if (munmap(address, table.entries[at - 1].size) != 0) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  std::memmove(&table.entries[at - 1], &table.entries[at], (table.count - at) * sizeof(allocation));
  --table.count;
  return true;
}

}  // namespace kelto::platform

#include <algorithm>
#include <new>

#include "fake_platform/fake_memory.hpp"
#include "platform/error.hpp"
#include "platform/memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KELTO_FAKE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELTO_FAKE_ASAN 1
#endif
#endif
#if defined(KELTO_FAKE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace kelto::fake {
namespace {

struct live_allocation {
  char* base;
  std::size_t size;
};

std::vector<live_allocation>& live() {
  static std::vector<live_allocation> table;
  return table;
}

}  // namespace

memory_script& memory() {
  static memory_script script;
  return script;
}

char* memory_script::arena() {
  // Obtained once and kept for the process: heaps of earlier tests may still point into it.
  static char* base = static_cast<char*>(::operator new (arena_size, std::align_val_t{0x100000}));
  return base;
}

void memory_script::reset() {
  std::lock_guard<std::mutex> guard(mutex);
  page_size = 4096;
  granularity = 0x10000;
  failing_allocations = 0;
  failing_releases = false;
  placements.clear();
  allocations.clear();
  releases.clear();
  query_calls = 0;
  on_call = nullptr;
  live().clear();
#if defined(KELTO_FAKE_ASAN)
  // A heap of an earlier test may have hidden parts of the arena from the sanitizer.
  __asan_unpoison_memory_region(arena(), arena_size);
#endif
}

std::size_t memory_script::live_bytes() {
  std::lock_guard<std::mutex> guard(mutex);
  std::size_t total = 0;
  for (const auto& a : live()) total += a.size;
  return total;
}

std::size_t memory_script::live_count() {
  std::lock_guard<std::mutex> guard(mutex);
  return live().size();
}

}  // namespace kelto::fake

namespace kelto::platform {
namespace {

using fake::live;
using fake::live_allocation;

bool overlaps(char* base, std::size_t size) {
  for (const auto& a : live()) {
    if (base < a.base + a.size && a.base < base + size) return true;
  }
  return false;
}

}  // namespace

void get_system_info(system_info& info) noexcept {
  auto& script = fake::memory();
  info.page_size = script.page_size;
  info.allocation_granularity = script.granularity;
}

void* virtual_alloc(void* address, std::size_t size, std::uint32_t type,
                    std::uint32_t protect) noexcept {
  auto& script = fake::memory();
  if (script.on_call) script.on_call();
  char* arena = script.arena();
  std::lock_guard<std::mutex> guard(script.mutex);
  if (address != nullptr || size == 0 ||
      (type & (mem_reserve | mem_commit)) != (mem_reserve | mem_commit) ||
      protect != page_readwrite) {
    set_last_error(error_invalid_parameter);
    return nullptr;
  }
  if (script.failing_allocations > 0) {
    --script.failing_allocations;
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  const std::size_t unit = script.granularity;
  const std::size_t page = script.page_size;
  if (size > fake::memory_script::arena_size) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  const std::size_t length = (size + page - 1) & ~(page - 1);
  char* base = nullptr;
  if (!script.placements.empty()) {
    base = script.placements.front();
    script.placements.erase(script.placements.begin());
    if (base < arena || base + length > arena + fake::memory_script::arena_size ||
        overlaps(base, length)) {
      set_last_error(error_invalid_address);
      return nullptr;
    }
  } else {
    // First fit, a free unit before and after every allocation.
    for (char* at = arena + unit; at + length + unit <= arena + fake::memory_script::arena_size;
         at += unit) {
      if (!overlaps(at - unit, length + 2 * unit)) {
        base = at;
        break;
      }
    }
    if (!base) {
      set_last_error(error_not_enough_memory);
      return nullptr;
    }
  }
  live().push_back(live_allocation{base, length});
  script.allocations.push_back(fake::memory_call{base, size, type});
  return base;
}

std::size_t virtual_query(const void* address, memory_region& region) noexcept {
  auto& script = fake::memory();
  std::lock_guard<std::mutex> guard(script.mutex);
  ++script.query_calls;
  const char* a = static_cast<const char*>(address);
  char* page_base =
      reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(a) & ~(script.page_size - 1));
  region.base_address = page_base;
  for (const auto& e : live()) {
    if (a >= e.base && a < e.base + e.size) {
      region.allocation_base = e.base;
      region.region_size = static_cast<std::size_t>(e.base + e.size - page_base);
      region.state = mem_commit;
      return sizeof region;
    }
  }
  region.allocation_base = nullptr;
  region.region_size = script.page_size;
  region.state = mem_free;
  return sizeof region;
}

bool virtual_free(void* address, std::size_t size, std::uint32_t type) noexcept {
  auto& script = fake::memory();
  if (script.on_call) script.on_call();
  std::lock_guard<std::mutex> guard(script.mutex);
  if (type != mem_release || size != 0) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  auto& table = live();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const live_allocation& e) { return e.base == address; });
  if (it == table.end()) {
    set_last_error(error_invalid_address);
    return false;
  }
  if (script.failing_releases) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  script.releases.push_back(fake::memory_call{address, it->size, type});
  table.erase(it);
  return true;
}

void memory_lock_for_fork() noexcept {}

void memory_unlock_after_fork() noexcept {}

}  // namespace kelto::platform

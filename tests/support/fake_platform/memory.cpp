/*
 * Hands out ranges of one arena and keeps them in a table of live mappings, which alone decides
 * what counts as mapped. map takes a scripted placement or the first gap that is wide enough, and
 * unmap cuts the given range out of the table. The script's mutex guards the table, and the small
 * helpers that walk it expect their caller to hold that mutex.
 */
#include <algorithm>
#include <new>

#include "fake_platform/fake_memory.hpp"
#include "platform/error.hpp"
#include "platform/memory.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse the call.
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

// The size is the length rounded up to whole pages, not the size that was asked for.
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

// The alignment of 0x100000 is a multiple of the default granularity, so whole units counted from
// the base are granularity-aligned too.
char* memory_script::arena() {
  // Obtained once and kept for the process: heaps of earlier tests may still point into it.
  static char* base = static_cast<char*>(::operator new (arena_size, std::align_val_t{0x100000}));
  return base;
}

// The fields are reset one by one because the mutex makes the struct unassignable, so a new field
// needs its own line here. Live mappings are just forgotten: later maps can hand out the same
// addresses, with the old contents still in them.
void memory_script::reset() {
  std::lock_guard<std::mutex> guard(mutex);
  page_size = 4096;
  granularity = 0x10000;
  releases_only_whole_mappings = true;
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

// The ranges are half-open, so mappings that merely touch, such as [0, 10) and [10, 20), do not
// overlap.
bool overlaps(char* base, std::size_t size) {
  for (const auto& a : live()) {
    if (base < a.base + a.size && a.base < base + size) return true;
  }
  return false;
}

}  // namespace

void get_memory_traits(memory_traits& traits) noexcept {
  auto& script = fake::memory();
  traits.page_size = script.page_size;
  traits.allocation_granularity = script.granularity;
  traits.releases_only_whole_mappings = script.releases_only_whole_mappings;
}

// Every mapping starts on the granularity: map_aligned asks for nothing more here.
void* map(std::size_t size, unsigned options) noexcept {
  auto& script = fake::memory();
  // The hook runs before the lock is taken: the mutex is not recursive, and a hook that called
  // live_bytes() under it would lock it twice.
  if (script.on_call) script.on_call();
  char* arena = script.arena();
  std::lock_guard<std::mutex> guard(script.mutex);
  // A call refused here does not use up one of the scripted failures.
  if (size == 0 || (options & ~unsigned{map_high | map_aligned}) != 0) {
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
  // Checked before rounding, so that size + page - 1 cannot wrap around for a huge size.
  if (size > fake::memory_script::arena_size) {
    set_last_error(error_not_enough_memory);
    return nullptr;
  }
  // The mask needs a page size that is a power of two: with 4096, a size of 5000 becomes 8192.
  const std::size_t length = (size + page - 1) & ~(page - 1);
  char* base = nullptr;
  if (!script.placements.empty()) {
    base = script.placements.front();
    // The placement is used up even when the checks below refuse it.
    script.placements.erase(script.placements.begin());
    if (base < arena || base + length > arena + fake::memory_script::arena_size ||
        overlaps(base, length)) {
      set_last_error(error_invalid_address);
      return nullptr;
    }
  } else {
    // First fit, a free unit before and after every mapping.
    for (char* at = arena + unit; at + length + unit <= arena + fake::memory_script::arena_size;
         at += unit) {
      // The gap is tested with a unit on each side: for one page of 0x1000 and units of 0x10000,
      // 0x21000 bytes from at - unit must be free.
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
  // The call log keeps the size as asked, the table the rounded length: 5000 here is 8192 in
  // live_bytes().
  script.allocations.push_back(fake::memory_call{base, size, options});
  return base;
}

namespace {

// Whether every byte of [base, base + size) lies in live mappings.
bool all_mapped(char* base, std::size_t size) {
  // Live mappings never overlap, so the pieces add up without counting a byte twice, and a range
  // may span several adjacent mappings.
  std::size_t covered = 0;
  for (const auto& a : live()) {
    char* from = std::max(base, a.base);
    char* to = std::min(base + size, a.base + a.size);
    if (from < to) covered += static_cast<std::size_t>(to - from);
  }
  return covered == size;
}

}  // namespace

bool unmap(void* address, std::size_t size) noexcept {
  auto& script = fake::memory();
  if (script.on_call) script.on_call();
  std::lock_guard<std::mutex> guard(script.mutex);
  char* base = static_cast<char*>(address);
  auto& table = live();
  if (script.releases_only_whole_mappings) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const live_allocation& e) { return e.base == base; });
    if (it == table.end()) {
      set_last_error(error_invalid_address);
      return false;
    }
    // The rounded length is expected: a mapping asked for with 5000 bytes goes back with 8192.
    if (size != it->size) {
      set_last_error(error_invalid_parameter);
      return false;
    }
  } else if (size == 0 || reinterpret_cast<std::uintptr_t>(base) % script.page_size != 0 ||
             size % script.page_size != 0 || !all_mapped(base, size)) {
    // Linux would unmap whatever lies there; a caller that gives back what it never mapped has
    // lost track of its memory.
    set_last_error(error_invalid_address);
    return false;
  }
  // Comes after the argument checks, so a bad range still gets its own error. Nothing is recorded
  // or unmapped.
  if (script.failing_releases) {
    set_last_error(error_invalid_parameter);
    return false;
  }
  script.releases.push_back(fake::memory_call{address, size, 0});
  // What is left of each mapping the range touched stays mapped.
  std::vector<live_allocation> kept;
  // Unmapping the middle page of a three-page mapping leaves two entries of one page each. A
  // mapping covered completely leaves none.
  for (const auto& a : table) {
    if (a.base + a.size <= base || base + size <= a.base) {
      kept.push_back(a);
      continue;
    }
    if (a.base < base)
      kept.push_back(live_allocation{a.base, static_cast<std::size_t>(base - a.base)});
    if (base + size < a.base + a.size)
      kept.push_back(
          live_allocation{base + size, static_cast<std::size_t>(a.base + a.size - (base + size))});
  }
  table = kept;
  return true;
}

// Only the exact base of a live mapping gives its size. An address inside one gives 0, as does
// every address when page ranges can be released.
std::size_t whole_mapping_size(const void* address) noexcept {
  auto& script = fake::memory();
  std::lock_guard<std::mutex> guard(script.mutex);
  ++script.query_calls;
  if (!script.releases_only_whole_mappings) return 0;
  for (const auto& e : live()) {
    if (e.base == address) return e.size;
  }
  return 0;
}

}  // namespace kelto::platform

// Address space from the system, described by what the system can do rather than by one system's
// calls: mappings of fresh read-write memory are made and given back, and the traits say how
// finely they go back. Callers keep their own record of what they mapped; the backends keep none
// and never use the run-time heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::platform {

// What the system's mappings can do; the same for the whole process.
struct memory_traits {
  std::size_t page_size;
  // Every mapping made with map_aligned starts on a multiple of this (64 KiB on both systems).
  std::size_t allocation_granularity;
  // Windows: a mapping goes back only whole (VirtualFree releases a whole reservation), and
  // whole_mapping_size tells its extent. Linux: any page range of a mapping goes back on its own,
  // and neighbouring mappings are not told apart.
  bool releases_only_whole_mappings;
};

void get_memory_traits(memory_traits& traits) noexcept;

// Options of map, or-ed together.
enum map_options : unsigned {
  map_plain = 0,
  map_high = 1,     // high addresses, away from memory mapped without it (a hint)
  map_aligned = 2,  // starts on a multiple of the allocation granularity
};

// A new mapping of `size` bytes (rounded up to whole pages) of zeroed read-write memory; null on
// failure (last_error tells why).
void* map(std::size_t size, unsigned options) noexcept;

// Gives [base, base + size) back; true on success. Where only whole mappings go back, base must
// start a mapping and size be all of it.
bool unmap(void* base, std::size_t size) noexcept;

// Where only whole mappings go back: the bytes of the mapping that starts at `base`, 0 when no
// mapping of map's starts there. Other systems keep no mappings whole (Linux) and answer 0.
std::size_t whole_mapping_size(const void* base) noexcept;

}  // namespace kelto::platform

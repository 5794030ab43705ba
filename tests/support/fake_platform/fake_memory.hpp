// Scriptable stand-in for the platform's memory services. By default it hands out real memory
// carved from one arena (obtained once with aligned operator new), leaving at least one
// granularity unit free between mappings so that nothing is adjacent unless a test asks for it.
// It plays either system: mappings that go back only whole (Windows, the default) or any page
// range of them (Linux), and refuses to unmap memory it did not map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kelto::fake {

struct memory_call {
  void* address;  // result of a map, argument of an unmap
  std::size_t size;
  unsigned options;  // map's options (0 for an unmap)
};

struct memory_script {
  std::uint64_t page_size = 4096;
  std::uint64_t granularity = 0x10000;
  // The trait the platform reports: true as on Windows, false as on Linux.
  bool releases_only_whole_mappings = true;
  // The next this-many map calls fail (null).
  unsigned failing_allocations = 0;
  // Every unmap call fails while set.
  bool failing_releases = false;
  // Addresses for the next maps, used in order (must lie in the arena, granularity-aligned and
  // free); an empty list means first fit with a free unit on each side.
  std::vector<char*> placements;
  // Every successful map and unmap call, in order.
  std::vector<memory_call> allocations;
  std::vector<memory_call> releases;
  // Calls of whole_mapping_size.
  std::uint64_t query_calls = 0;
  // Called at the start of every map and unmap call, before the script looks at it.
  std::function<void()> on_call;

  void reset();
  // Bytes of live mappings and their number (a mapping cut in two by an unmap counts twice).
  std::size_t live_bytes();
  std::size_t live_count();
  // The arena: allocations come from [arena(), arena() + arena_size).
  char* arena();
  static constexpr std::size_t arena_size = std::size_t{256} << 20;

  std::mutex mutex;
};

memory_script& memory();

}  // namespace kelto::fake

// Scriptable stand-in for the platform's memory services. By default it hands out real memory
// carved from one arena (obtained once with aligned operator new), leaving at least one
// granularity unit free between allocations so that nothing is adjacent unless a test asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kelto::fake {

struct memory_call {
  void* address;  // result of an allocation, argument of a release
  std::size_t size;
  std::uint32_t type;
};

struct memory_script {
  std::uint64_t page_size = 4096;
  std::uint64_t granularity = 0x10000;
  // The next this-many allocation calls fail (null).
  unsigned failing_allocations = 0;
  // Every release call fails while set.
  bool failing_releases = false;
  // Addresses for the next allocations, used in order (must lie in the arena, granularity-aligned
  // and free); an empty list means first fit with a free unit on each side.
  std::vector<char*> placements;
  // Every successful allocation and release call, in order.
  std::vector<memory_call> allocations;
  std::vector<memory_call> releases;
  std::uint64_t query_calls = 0;
  // Called at the start of every allocation and release call, before the script looks at it.
  std::function<void()> on_call;

  void reset();
  // Bytes of live allocations and their number.
  std::size_t live_bytes();
  std::size_t live_count();
  // The arena: allocations come from [arena(), arena() + arena_size).
  char* arena();
  static constexpr std::size_t arena_size = std::size_t{256} << 20;

  std::mutex mutex;
};

memory_script& memory();

}  // namespace kelto::fake

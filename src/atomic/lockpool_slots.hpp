// The lock pool's storage: 41 slots, one lock word at the start of each 64-byte cache line, so
// that unrelated slots never share a line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelto::atomics::detail {

inline constexpr std::size_t lockpool_slot_count = 41;

struct alignas(64) lockpool_slot {
  std::atomic<std::uint32_t> word;  // 0 = free, 1 = held
};
static_assert(sizeof(lockpool_slot) == 64);

// The address taken as an unsigned integer, modulo 41; no other hashing.
constexpr std::size_t lockpool_slot_index(std::uintptr_t address) noexcept {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(address) % lockpool_slot_count);
}

}  // namespace kelto::atomics::detail

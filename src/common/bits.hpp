// Bit arithmetic the collection's sources share.
#pragma once

#include <cstdint>

namespace kelto {

// True for 1, 2, 4, ...; false for 0.
constexpr bool is_power_of_two(std::uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace kelto

// The calling thread's return addresses and the modules that hold code addresses.
#pragma once

#include <cstdint>

namespace kelto::platform {

// RtlCaptureStackBackTrace(skip, count, frames, nullptr): stores up to count return addresses,
// innermost first, after skipping `skip` of them; frame 0 is the return address into the caller
// of this function. Returns the number stored.
std::uint16_t capture_stack_back_trace(std::uint32_t skip, std::uint32_t count,
                                       const void** frames) noexcept;

// VirtualQuery of the region holding address: its allocation base (null for free memory). False
// when the system cannot describe the address at all.
bool region_allocation_base(const void* address, const void** base) noexcept;

// GetModuleFileNameA(module, buffer, size): the full path of the module whose handle (its base)
// is `module`, cut to size - 1 characters and NUL-terminated. Returns the number of characters
// written without the NUL (size when the path was cut), 0 when module is no module.
std::uint32_t module_file_name(const void* module, char* buffer, std::uint32_t size) noexcept;

inline constexpr std::uint32_t error_mod_not_found = 126;        // ERROR_MOD_NOT_FOUND
inline constexpr std::uint32_t error_insufficient_buffer = 122;  // ERROR_INSUFFICIENT_BUFFER

}  // namespace kelto::platform

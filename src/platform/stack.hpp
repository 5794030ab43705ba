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

// GetModuleFileNameA(module, buffer, size) as the system answers it: the full path of the module
// whose handle (its base) is `module`. Returns the number of characters written without the NUL,
// 0 when module is no module. A path that does not fit is cut and size is returned (last error
// ERROR_INSUFFICIENT_BUFFER); the buffer then holds size - 1 characters and a NUL on some systems,
// and size characters and no NUL on others (wine, older Windows).
std::uint32_t system_module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept;

// The same, always NUL-terminated when size is not 0: a cut path keeps size - 1 characters.
inline std::uint32_t module_file_name(const void* module, char* buffer,
                                      std::uint32_t size) noexcept {
  const std::uint32_t length = system_module_file_name(module, buffer, size);
  if (size != 0 && length >= size) buffer[size - 1] = '\0';
  return length;
}

inline constexpr std::uint32_t error_mod_not_found = 126;        // ERROR_MOD_NOT_FOUND
inline constexpr std::uint32_t error_insufficient_buffer = 122;  // ERROR_INSUFFICIENT_BUFFER

}  // namespace kelto::platform

// Thread error values and their text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelto::platform {

// The calling thread's last error value (GetLastError). The Linux backend keeps one per thread and
// sets it to the Windows value that the failing call would have given.
std::uint32_t last_error() noexcept;
void set_last_error(std::uint32_t value) noexcept;

// The system's text for an error value (Win32 error codes and errno values alike), without a
// trailing line end, written NUL-terminated into buffer. Returns its length; 0 if the system has
// no text for the value.
std::size_t error_text(std::int32_t value, char* buffer, std::size_t size) noexcept;

// Windows error values the Linux backend reports for the same conditions.
inline constexpr std::uint32_t error_not_supported = 50;      // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t error_invalid_parameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t error_not_enough_memory = 8;   // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t error_invalid_address = 487;   // ERROR_INVALID_ADDRESS

}  // namespace kelto::platform

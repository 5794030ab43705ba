// The last words of a process that found its own memory corrupt.
#pragma once

#include <cstddef>

namespace kelto::platform {

// Writes the bytes to the standard error stream in one system call, with no buffering and no
// allocation: the caller may be about to abort() from inside the heap.
void write_standard_error(const char* text, std::size_t length) noexcept;

}  // namespace kelto::platform

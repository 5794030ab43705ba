// The collection's debug assertion: an always-failing check on a path that should not be reached.
// The debug flavour prints the message and ends the process; the release flavour compiles it away,
// so it never changes a result.
#pragma once

namespace kelto::detail {

[[noreturn]] void debug_assertion_failed(const char* message, const char* file, int line) noexcept;

}  // namespace kelto::detail

#if defined(KELTO_DEBUG)
#define KELTO_DEBUG_FAIL(message) \
  ::kelto::detail::debug_assertion_failed(message, __FILE__, __LINE__)
#else
#define KELTO_DEBUG_FAIL(message) static_cast<void>(0)
#endif

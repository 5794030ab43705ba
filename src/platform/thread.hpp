// Waiting and the millisecond tick.
#pragma once

#include <cstdint>

namespace kelto::platform {

// SleepEx(milliseconds, FALSE): not alertable.
void sleep_ms(std::uint32_t milliseconds) noexcept;

// SwitchToThread: lets another ready thread run on this processor.
void yield_processor() noexcept;

// GetTickCount: milliseconds since the system started, wrapping at 2^32.
std::uint32_t tick_count() noexcept;

// Handlers the process runs around fork(): `prepare` in the forking thread before the fork, then
// `parent` in the parent and `child` in the child (pthread_atfork). A system without fork() has
// nothing to run; false when they could not be registered.
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

}  // namespace kelto::platform

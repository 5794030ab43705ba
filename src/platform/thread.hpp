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

// pthread_atfork: `prepare` runs in the thread that forks just before the fork, `parent` and
// `child` just after it in each process, so that a lock taken by prepare is free in both. Nothing
// where processes do not fork (Windows). False when the handlers could not be registered.
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

}  // namespace kelto::platform

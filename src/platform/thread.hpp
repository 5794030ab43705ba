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

}  // namespace kelto::platform

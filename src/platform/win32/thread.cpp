/*
 * Passes waits, yields and the tick straight to Win32; on_fork drops its handlers and reports
 * success, as nothing forks here.
 */
#include "platform/thread.hpp"

#include <windows.h>

namespace kelto::platform {

void sleep_ms(std::uint32_t milliseconds) noexcept { SleepEx(milliseconds, FALSE); }

void yield_processor() noexcept { SwitchToThread(); }

std::uint32_t tick_count() noexcept { return GetTickCount(); }

bool on_fork(void (*)(), void (*)(), void (*)()) noexcept { return true; }

}  // namespace kelto::platform

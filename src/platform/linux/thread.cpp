/*
 * Sleeps, yields, reads a millisecond tick and registers fork handlers directly through POSIX
 * calls, keeping no state of its own.
 */
#include "platform/thread.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace kelto::platform {

void sleep_ms(std::uint32_t milliseconds) noexcept {
  timespec rest{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back into rest, so a retry waits only for the
  // remainder.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void yield_processor() noexcept { sched_yield(); }

std::uint32_t tick_count() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Wraps to 0 after about 49.7 days; measure intervals by unsigned subtraction.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace kelto::platform

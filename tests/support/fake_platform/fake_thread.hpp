// Scriptable stand-in for the platform's waiting and tick services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace kelto::fake {

struct thread_script {
  std::atomic<std::uint64_t> sleep_calls{0};
  std::atomic<std::uint64_t> last_sleep_ms{0};
  std::uint32_t tick = 0x12345678;
  // Runs inside every sleep_ms call (for example to free a lock a waiter spins on).
  std::function<void()> on_sleep;

  void reset() {
    sleep_calls = 0;
    last_sleep_ms = 0;
    tick = 0x12345678;
    on_sleep = nullptr;
  }
};

thread_script& thread();

}  // namespace kelto::fake

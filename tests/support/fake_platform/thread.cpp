/*
 * Replaces the platform's thread calls with a shared script: a sleep is recorded instead of waited
 * out, and a yield does nothing.
 */
#include "platform/thread.hpp"
#include "fake_platform/fake_thread.hpp"

namespace kelto::fake {
thread_script& thread() {
  static thread_script script;
  return script;
}
}  // namespace kelto::fake

namespace kelto::platform {

void sleep_ms(std::uint32_t milliseconds) noexcept {
  auto& script = fake::thread();
  script.sleep_calls.fetch_add(1);
  script.last_sleep_ms = milliseconds;
  // Runs last, so the hook already sees this sleep counted.
  if (script.on_sleep) script.on_sleep();
}

void yield_processor() noexcept {}

std::uint32_t tick_count() noexcept { return fake::thread().tick; }

bool on_fork(void (*)(), void (*)(), void (*)()) noexcept { return true; }

}  // namespace kelto::platform

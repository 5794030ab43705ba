// Clocks: calendar time, elapsed time, and the conversions to std::chrono.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "kelto/chrono/chrono.hpp"

int main() {
  namespace kc = kelto::chrono;

  const std::time_t now = kc::system_clock::to_time_t(kc::system_clock::now());
  std::printf("now: %.24s UTC\n", std::asctime(std::gmtime(&now)));

  // The steady clock never goes back: measure an interval with it.
  const kc::steady_clock::time_point start = kc::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const kc::nanoseconds spent = kc::steady_clock::now() - start;

  // Durations convert to std::chrono where nothing is lost.
  const std::chrono::nanoseconds as_std = spent;
  std::printf("slept for %lld us\n", static_cast<long long>(as_std.count() / 1000));
  return as_std >= std::chrono::milliseconds(20) ? 0 : 1;
}

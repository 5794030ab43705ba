// Soak sizing: small by default (CI), larger with KELTO_SOAK_SCALE=N (for local runs). Every soak
// is bounded both by an operation count and by a time limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelto::test {

// KELTO_SOAK_SCALE, at least 1.
std::uint64_t soak_scale() noexcept;

// Stops a soak when its time is up even if operations remain (a slow sanitizer build).
class soak_deadline {
 public:
  explicit soak_deadline(std::chrono::seconds limit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  bool passed() const noexcept { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace kelto::test

// One 32-bit value from kelto's device against the standard library's device (default token) and
// a direct 4-byte getrandom system call (not the C library's wrapper, which newer C libraries route
// through the vDSO themselves).
// Goals: at most 1.0 times std::random_device where the kernel offers getrandom in the vDSO, and at
// least 20 times faster than the system call.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>

#include "kelto/random/random_device.hpp"

namespace {

void value_kelto(benchmark::State& state) {
  kelto::random::random_device device;
  for (auto _ : state) benchmark::DoNotOptimize(device());
}
BENCHMARK(value_kelto)->Name("value/kelto_random_device");

void value_std(benchmark::State& state) {
  std::random_device device;
  for (auto _ : state) benchmark::DoNotOptimize(device());
}
BENCHMARK(value_std)->Name("value/std_random_device_default");

void value_getrandom(benchmark::State& state) {
  for (auto _ : state) {
    unsigned int value;
    if (syscall(SYS_getrandom, &value, sizeof value, 0u) != sizeof value) {
      state.SkipWithError("getrandom failed");
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(value_getrandom)->Name("value/getrandom_syscall_4_bytes");

}  // namespace

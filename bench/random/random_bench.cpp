// One 32-bit value from kelto's device against the standard library's device and a direct 4-byte
// getrandom.
#include <benchmark/benchmark.h>
#include <sys/random.h>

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
    if (getrandom(&value, sizeof value, 0) != sizeof value) state.SkipWithError("getrandom failed");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(value_getrandom)->Name("value/getrandom_4_bytes");

}  // namespace

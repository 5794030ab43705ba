// The heap against the process's malloc (glibc, or jemalloc/mimalloc when run_heap_peers.sh
// preloads them), with two floors measured in the same run: four uncontended atomic exchanges
// (what the heap lock costs a malloc+free pair) and one map+unmap pair of the platform layer
// (what a directly mapped block costs).
//
// Rows are named "<pattern>/<contender>" with contenders "kelto" and "malloc".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kelto/container/vemalloc.hpp"
#include "platform/memory.hpp"

namespace {

namespace kc = kelto::container;

struct kelto_heap {
  static void* allocate(std::size_t n) { return kc::vemalloc_malloc(n); }
  static void release(void* p) { kc::vemalloc_free(p); }
};
struct system_heap {
  static void* allocate(std::size_t n) { return std::malloc(n); }
  static void release(void* p) { std::free(p); }
};

// Resident bytes of the process (for the footprint comparison at the end of the churn).
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4096;
}

template <class Heap>
void pair(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = Heap::allocate(n);
    benchmark::DoNotOptimize(p);
    Heap::release(p);
  }
}

// 1000 blocks of random sizes 16..512, freed in random order; time per batch.
template <class Heap>
void batch(benchmark::State& state) {
  std::mt19937 random(42);
  std::vector<std::size_t> sizes(1000);
  std::vector<std::size_t> order(1000);
  for (auto& s : sizes) s = 16 + random() % 497;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<void*> blocks(1000);
  for (auto _ : state) {
    for (std::size_t i = 0; i < 1000; ++i) blocks[i] = Heap::allocate(sizes[i]);
    benchmark::ClobberMemory();
    for (std::size_t i : order) Heap::release(blocks[i]);
  }
}

// 100,000 live blocks of 16..4096 bytes; each iteration frees one and allocates another.
template <class Heap>
void churn(benchmark::State& state) {
  constexpr std::size_t live = 100000;
  std::mt19937_64 random(7);
  std::vector<void*> blocks(live);
  const std::size_t resident_before = resident_bytes();
  const std::size_t footprint_before = kc::vemalloc_footprint();
  for (auto& b : blocks) b = Heap::allocate(16 + random() % 4081);
  // Precomputed choices so the timed loop measures the heap, not the generator.
  std::vector<std::uint32_t> slots(1 << 16), sizes(1 << 16);
  for (auto& s : slots) s = static_cast<std::uint32_t>(random() % live);
  for (auto& s : sizes) s = static_cast<std::uint32_t>(16 + random() % 4081);
  std::size_t k = 0;
  for (auto _ : state) {
    const std::size_t i = k & 0xFFFF;
    void*& b = blocks[slots[i]];
    Heap::release(b);
    b = Heap::allocate(sizes[i]);
    ++k;
  }
  state.counters["footprint_MiB"] =
      static_cast<double>(kc::vemalloc_footprint() - footprint_before) / 1048576.0;
  state.counters["resident_MiB"] =
      static_cast<double>(resident_bytes() - resident_before) / 1048576.0;
  for (void* b : blocks) Heap::release(b);
}

// Two threads, each doing malloc+free pairs of 64 bytes.
template <class Heap>
void threads(benchmark::State& state) {
  for (auto _ : state) {
    void* p = Heap::allocate(64);
    benchmark::DoNotOptimize(p);
    Heap::release(p);
  }
}

// Floor of a heap call pair: four uncontended atomic exchanges.
void exchanges(benchmark::State& state) {
  static std::uint32_t word = 0;
  for (auto _ : state) {
    __atomic_exchange_n(&word, 1u, __ATOMIC_ACQUIRE);
    __atomic_exchange_n(&word, 0u, __ATOMIC_RELEASE);
    __atomic_exchange_n(&word, 1u, __ATOMIC_ACQUIRE);
    __atomic_exchange_n(&word, 0u, __ATOMIC_RELEASE);
    benchmark::ClobberMemory();
  }
}

// Floor of a directly mapped block: the platform's map+unmap pair of the same mapping size.
void map_unmap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::size_t size = (bytes + 16 + 63 + 0xFFFF) & ~std::size_t{0xFFFF};
  namespace kp = kelto::platform;
  for (auto _ : state) {
    void* p = kp::virtual_alloc(nullptr, size, kp::mem_reserve | kp::mem_commit | kp::mem_top_down,
                                kp::page_readwrite);
    benchmark::DoNotOptimize(p);
    kp::virtual_free(p, 0, kp::mem_release);
  }
}

void setup_heap() {
  // The heap has its first segment before timing, as in any running program.
  kc::vemalloc_free(kc::vemalloc_malloc(1));
}

}  // namespace

BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("pair/16/kelto")->Arg(16);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("pair/16/malloc")->Arg(16);
BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("pair/64/kelto")->Arg(64);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("pair/64/malloc")->Arg(64);
BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("pair/256/kelto")->Arg(256);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("pair/256/malloc")->Arg(256);
BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("pair/1024/kelto")->Arg(1024);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("pair/1024/malloc")->Arg(1024);
BENCHMARK(exchanges)->Name("floor/4_exchanges");
BENCHMARK_TEMPLATE(batch, kelto_heap)->Name("batch1000/kelto");
BENCHMARK_TEMPLATE(batch, system_heap)->Name("batch1000/malloc");
BENCHMARK_TEMPLATE(churn, kelto_heap)->Name("churn100k/kelto");
BENCHMARK_TEMPLATE(churn, system_heap)->Name("churn100k/malloc");
BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("large/300K/kelto")->Arg(300 * 1024);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("large/300K/malloc")->Arg(300 * 1024);
BENCHMARK(map_unmap)->Name("floor/map_unmap_300K")->Arg(300 * 1024);
BENCHMARK_TEMPLATE(pair, kelto_heap)->Name("large/1M/kelto")->Arg(1024 * 1024);
BENCHMARK_TEMPLATE(pair, system_heap)->Name("large/1M/malloc")->Arg(1024 * 1024);
BENCHMARK(map_unmap)->Name("floor/map_unmap_1M")->Arg(1024 * 1024);
BENCHMARK_TEMPLATE(threads, kelto_heap)->Name("threads2/kelto")->Threads(2);
BENCHMARK_TEMPLATE(threads, system_heap)->Name("threads2/malloc")->Threads(2);

int main(int argc, char** argv) {
  setup_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

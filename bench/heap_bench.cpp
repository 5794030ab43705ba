// The heap against the process's malloc (glibc, or jemalloc/mimalloc when run_heap.sh
// preloads them), with floors measured in the same run: two uncontended atomic exchanges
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

// Resident bytes of the process, now and at its peak (for the memory comparison of the churn).
std::size_t resident_at_start = 0;
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4096;
}
std::size_t peak_resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

template <class Heap, std::size_t n>
void pair(benchmark::State& state) {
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
  // Every block is written at both ends, as a program uses what it allocates (this also makes
  // the resident memory of the contenders comparable).
  const auto use = [](void* b, std::size_t n) {
    static_cast<volatile char*>(b)[0] = 1;
    static_cast<volatile char*>(b)[n - 1] = 1;
  };
  for (auto& b : blocks) {
    const std::size_t n = 16 + random() % 4081;
    b = Heap::allocate(n);
    use(b, n);
  }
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
    use(b, sizes[i]);
    ++k;
  }
  // Memory at the end of the row: the heap's footprint now and at its peak, and the growth of the
  // process's resident memory since start, now and at its peak (meaningful for a contender run
  // alone in its process: see run_heap.sh).
  constexpr double mib = 1048576.0;
  const kelto_cont_malloc_stats_impl stats = kc::vemalloc_malloc_stats();
  state.counters["footprint_MiB"] = static_cast<double>(stats.footprint) / mib;
  state.counters["peak_footprint_MiB"] = static_cast<double>(stats.peak_footprint) / mib;
  state.counters["resident_MiB"] = static_cast<double>(resident_bytes() - resident_at_start) / mib;
  state.counters["peak_resident_MiB"] =
      static_cast<double>(peak_resident_bytes() - resident_at_start) / mib;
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

// Floors of a heap call pair: uncontended atomic exchanges on one word. Two are what the heap
// lock costs a malloc+free pair (an exchange to take it in each call; the release is a store);
// four were its cost when the release was an exchange too.
template <int count>
void exchanges(benchmark::State& state) {
  static std::uint32_t word = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; i += 2) {
      __atomic_exchange_n(&word, 1u, __ATOMIC_ACQUIRE);
      __atomic_exchange_n(&word, 0u, __ATOMIC_RELEASE);
    }
    benchmark::ClobberMemory();
  }
}

// Floor of a directly mapped block: the platform's map+unmap pair of the same mapping size.
// With touch = 1 it also writes one word on the first and on the last page, as a block's
// boundary tag and end marker must (each such write costs a page fault and a TLB flush at unmap).
template <std::size_t bytes, bool touch>
void map_unmap(benchmark::State& state) {
  const std::size_t size = (bytes + 16 + 63 + 0xFFFF) & ~std::size_t{0xFFFF};
  namespace kp = kelto::platform;
  for (auto _ : state) {
    void* p = kp::map(size, kp::map_high);
    benchmark::DoNotOptimize(p);
    if (touch) {
      static_cast<volatile std::size_t*>(p)[1] = size;
      static_cast<volatile std::size_t*>(p)[size / 8 - 2] = 11;
    }
    kp::unmap(p, size);
  }
}

void setup_heap() {
  // The heap has its first segment before timing, as in any running program.
  kc::vemalloc_free(kc::vemalloc_malloc(1));
}

}  // namespace

#define HEAP_ROW(fn, row, ...)                                           \
  BENCHMARK_TEMPLATE(fn, kelto_heap, ##__VA_ARGS__)->Name(row "/kelto"); \
  BENCHMARK_TEMPLATE(fn, system_heap, ##__VA_ARGS__)->Name(row "/malloc")
HEAP_ROW(pair, "pair/16", 16);
HEAP_ROW(pair, "pair/64", 64);
HEAP_ROW(pair, "pair/256", 256);
HEAP_ROW(pair, "pair/1024", 1024);
BENCHMARK_TEMPLATE(exchanges, 2)->Name("floor/2_exchanges");
BENCHMARK_TEMPLATE(exchanges, 4)->Name("floor/4_exchanges");
HEAP_ROW(batch, "batch1000");
HEAP_ROW(churn, "churn100k");
HEAP_ROW(pair, "large/300K", 300 * 1024);
BENCHMARK_TEMPLATE(map_unmap, 300 * 1024, false)->Name("floor/map_unmap_300K");
BENCHMARK_TEMPLATE(map_unmap, 300 * 1024, true)->Name("floor/map_touch_unmap_300K");
HEAP_ROW(pair, "large/1M", 1024 * 1024);
BENCHMARK_TEMPLATE(map_unmap, 1024 * 1024, false)->Name("floor/map_unmap_1M");
BENCHMARK_TEMPLATE(map_unmap, 1024 * 1024, true)->Name("floor/map_touch_unmap_1M");
BENCHMARK_TEMPLATE(threads, kelto_heap)->Name("threads2/kelto")->Threads(2);
BENCHMARK_TEMPLATE(threads, system_heap)->Name("threads2/malloc")->Threads(2);

int main(int argc, char** argv) {
  resident_at_start = resident_bytes();
  setup_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

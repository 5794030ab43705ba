// The heap's commands against the process's malloc (glibc, or jemalloc/mimalloc when
// run_commands.sh preloads them):
//   grow/double  one buffer grown from 16 bytes to 1 MiB by doubling, then freed
//   grow/plus16  one buffer grown from 16 bytes to 64 KiB in steps of 16 bytes, then freed
//   nodes/<n>    10,000 blocks of n bytes allocated, then all freed
// kelto grows with vemalloc_allocation_command (forward growth in place, else a new block, a copy
// of the contents and a free); the peers call realloc. Node rows of kelto use one
// vemalloc_multialloc_nodes and one vemalloc_multidealloc call ("bulk") or 10,000 single calls.
// Node rows report ns per element for the allocation and the release phase as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelto/container/vemalloc.hpp"

namespace {

namespace kc = kelto::container;

// The last byte of the wanted size is written at every step, as a buffer's user would.
inline void touch(void* p, std::size_t n) { static_cast<volatile char*>(p)[n - 1] = 1; }

struct kelto_grow {
  std::size_t copies = 0;
  void* start(std::size_t n) { return kc::vemalloc_malloc(n); }
  void* grow(void* p, std::size_t old_size, std::size_t n) {
    std::size_t received = 0;
    const kelto_cont_command_ret_impl r = kc::vemalloc_allocation_command(
        kc::CMD_GROW_FORWARD | kc::CMD_NEW_BLOCK, 1, n, n, &received, p);
    if (!r.in_place) {
      std::memcpy(r.block, p, old_size);
      kc::vemalloc_free(p);
      ++copies;
    }
    return r.block;
  }
  void end(void* p) { kc::vemalloc_free(p); }
};

struct malloc_grow {
  std::size_t copies = 0;
  void* start(std::size_t n) { return std::malloc(n); }
  void* grow(void* p, std::size_t, std::size_t n) {
    void* q = std::realloc(p, n);
    if (q != p) ++copies;
    return q;
  }
  void end(void* p) { std::free(p); }
};

template <class Grow>
void grow_double(benchmark::State& state) {
  Grow g;
  std::size_t steps = 0;
  for (auto _ : state) {
    std::size_t n = 16;
    void* p = g.start(n);
    touch(p, n);
    while (n < (std::size_t{1} << 20)) {
      p = g.grow(p, n, 2 * n);
      n *= 2;
      touch(p, n);
      ++steps;
    }
    g.end(p);
  }
  state.counters["copies_per_step"] =
      static_cast<double>(g.copies) / static_cast<double>(steps ? steps : 1);
}

template <class Grow>
void grow_plus16(benchmark::State& state) {
  Grow g;
  std::size_t steps = 0;
  for (auto _ : state) {
    std::size_t n = 16;
    void* p = g.start(n);
    touch(p, n);
    while (n < 65536) {
      p = g.grow(p, n, n + 16);
      n += 16;
      touch(p, n);
      ++steps;
    }
    g.end(p);
  }
  state.counters["copies_per_step"] =
      static_cast<double>(g.copies) / static_cast<double>(steps ? steps : 1);
}

// The same with direct mappings switched off: blocks of 256 KiB and more then stay in segments,
// whose memory the next round reuses, instead of fresh mappings that fault in page by page.
void grow_double_no_direct(benchmark::State& state) {
  kc::vemalloc_mallopt(kc::PARAM_DIRECT_MAP_THRESHOLD, -1);
  grow_double<kelto_grow>(state);
  kc::vemalloc_mallopt(kc::PARAM_DIRECT_MAP_THRESHOLD, 0x40000);
}

constexpr std::size_t node_count = 10000;

struct phase_clock {
  double alloc_ns = 0, free_ns = 0;
  std::size_t rounds = 0;
  using clock = std::chrono::steady_clock;
  static double since(clock::time_point t) {
    return std::chrono::duration<double, std::nano>(clock::now() - t).count();
  }
  void report(benchmark::State& state) const {
    const double per = static_cast<double>(rounds ? rounds : 1) * node_count;
    state.counters["alloc_ns_per_elem"] = alloc_ns / per;
    state.counters["free_ns_per_elem"] = free_ns / per;
  }
};

template <std::size_t bytes>
void nodes_bulk(benchmark::State& state) {
  phase_clock pc;
  for (auto _ : state) {
    kelto_cont_memchain_impl chain{0, nullptr, nullptr};
    chain.last = &chain.root;
    auto t = phase_clock::clock::now();
    if (!kc::vemalloc_multialloc_nodes(node_count, bytes, 0, &chain)) state.SkipWithError("bulk");
    pc.alloc_ns += phase_clock::since(t);
    benchmark::DoNotOptimize(chain.root);
    t = phase_clock::clock::now();
    kc::vemalloc_multidealloc(&chain);
    pc.free_ns += phase_clock::since(t);
    ++pc.rounds;
  }
  pc.report(state);
}

template <std::size_t bytes, bool kelto>
void nodes_single(benchmark::State& state) {
  std::vector<void*> blocks(node_count);
  phase_clock pc;
  for (auto _ : state) {
    auto t = phase_clock::clock::now();
    for (auto& b : blocks) b = kelto ? kc::vemalloc_malloc(bytes) : std::malloc(bytes);
    pc.alloc_ns += phase_clock::since(t);
    benchmark::DoNotOptimize(blocks.data());
    t = phase_clock::clock::now();
    for (void* b : blocks) {
      if (kelto)
        kc::vemalloc_free(b);
      else
        std::free(b);
    }
    pc.free_ns += phase_clock::since(t);
    ++pc.rounds;
  }
  pc.report(state);
}

}  // namespace

BENCHMARK_TEMPLATE(grow_double, kelto_grow)->Name("grow/double/kelto");
BENCHMARK_TEMPLATE(grow_double, malloc_grow)->Name("grow/double/malloc");
BENCHMARK(grow_double_no_direct)->Name("grow/double_no_direct_maps/kelto");
BENCHMARK_TEMPLATE(grow_plus16, kelto_grow)->Name("grow/plus16/kelto");
BENCHMARK_TEMPLATE(grow_plus16, malloc_grow)->Name("grow/plus16/malloc");
BENCHMARK_TEMPLATE(nodes_bulk, 24)->Name("nodes/24/bulk");
BENCHMARK_TEMPLATE(nodes_single, 24, true)->Name("nodes/24/kelto");
BENCHMARK_TEMPLATE(nodes_single, 24, false)->Name("nodes/24/malloc");
BENCHMARK_TEMPLATE(nodes_bulk, 64)->Name("nodes/64/bulk");
BENCHMARK_TEMPLATE(nodes_single, 64, true)->Name("nodes/64/kelto");
BENCHMARK_TEMPLATE(nodes_single, 64, false)->Name("nodes/64/malloc");

int main(int argc, char** argv) {
  // The heap has its first segment before timing, as in any running program.
  kc::vemalloc_free(kc::vemalloc_malloc(1));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

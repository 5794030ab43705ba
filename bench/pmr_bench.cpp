// The memory resources against libstdc++'s std::pmr resources, in one process. Rows, each with
// the contenders "kelto" and "std" (the same kind of resource, default options, default upstream):
//   pair<N>/{unsync,sync,mono}   allocate + deallocate of N bytes (the arena releases every 4096)
//   sync2threads<N>              the synchronized pools shared by two threads (throughput)
//   release10000/{unsync,sync,mono}   10,000 allocations of 64 bytes, then release()
//   vector100000/<kind>          a vector of 100,000 ints grown by push_back on the resource
//   list10000/<kind>, map10000/<kind>   10,000 inserts into a list / a map on the resource
//   adaptor64/{kelto_align16,pool_align8,std_align16}   allocate + deallocate of 64 bytes through
//       std::pmr::memory_resource at alignment 16 (the kelto unsynchronized pool behind
//       to_std_resource_adaptor, libstdc++'s unsynchronized pool), and the kelto pool's own
//       8-aligned path
//   ldvector100000/{kelto,std}, map16_10000/{kelto,std}   a std::pmr::vector<long double> grown
//       to 100,000 and 10,000 inserts into a std::pmr::map of 16-aligned values, on the kelto
//       pool through the adaptor and on libstdc++'s unsynchronized pool
// Goals: the 16-aligned adaptor path at most 1.2 times the pool's 8-aligned path and at least 3
// times faster than libstdc++'s unsynchronized pool.
#include <malloc.h>

#include <list>
#include <map>
#include <memory_resource>
#include <vector>

#include "kelto/container/pmr/monotonic_buffer_resource.hpp"
#include "kelto/container/pmr/polymorphic_allocator.hpp"
#include "kelto/container/pmr/std_adaptors.hpp"
#include "kelto/container/pmr/synchronized_pool_resource.hpp"
#include "kelto/container/pmr/unsynchronized_pool_resource.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace kp = kelto::container::pmr;

// The two families side by side: resource types and container types.
struct kelto_family {
  using resource = kp::memory_resource;
  using unsync = kp::unsynchronized_pool_resource;
  using sync = kp::synchronized_pool_resource;
  using mono = kp::monotonic_buffer_resource;
  template <class T>
  using alloc = kp::polymorphic_allocator<T>;
};
struct std_family {
  using resource = std::pmr::memory_resource;
  using unsync = std::pmr::unsynchronized_pool_resource;
  using sync = std::pmr::synchronized_pool_resource;
  using mono = std::pmr::monotonic_buffer_resource;
  template <class T>
  using alloc = std::pmr::polymorphic_allocator<T>;
};

// The resource seen only through the interface, as a container or a library sees it: the compiler
// may not devirtualise and inline the calls for either side.
template <class F, class R>
typename F::resource& opaque(R& concrete) {
  typename F::resource* r = &concrete;
  benchmark::DoNotOptimize(r);
  return *r;
}

template <class F, class R>
void pair_loop(benchmark::State& state, R& concrete, std::size_t bytes, bool periodic_release) {
  typename F::resource& r = opaque<F>(concrete);
  std::size_t n = 0;
  for (auto _ : state) {
    void* p = r.allocate(bytes, 8);
    benchmark::DoNotOptimize(p);
    r.deallocate(p, bytes, 8);
    if (periodic_release && ++n == 4096) {
      n = 0;
      concrete.release();
    }
  }
}

template <class F, class Kind>
void pair(benchmark::State& state) {
  Kind r;
  pair_loop<F>(state, r, static_cast<std::size_t>(state.range(0)),
               std::is_same_v<Kind, typename F::mono>);
}

template <class F>
typename F::sync& shared_sync() {
  static typename F::sync r;
  return r;
}

template <class F>
void sync_two_threads(benchmark::State& state) {
  typename F::resource& r = opaque<F>(shared_sync<F>());
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = r.allocate(bytes, 8);
    benchmark::DoNotOptimize(p);
    r.deallocate(p, bytes, 8);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class F, class Kind>
void release10000(benchmark::State& state) {
  Kind concrete;
  typename F::resource& r = opaque<F>(concrete);
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(r.allocate(64, 8));
    concrete.release();
  }
}

template <class F, class Kind>
void vector100000(benchmark::State& state) {
  Kind r;
  for (auto _ : state) {
    {
      std::vector<int, typename F::template alloc<int>> v(&r);
      for (int i = 0; i < 100000; ++i) v.push_back(i);
      benchmark::DoNotOptimize(v.data());
    }
    r.release();
  }
}

template <class F, class Kind>
void list10000(benchmark::State& state) {
  Kind r;
  for (auto _ : state) {
    {
      std::list<int, typename F::template alloc<int>> l(&r);
      for (int i = 0; i < 10000; ++i) l.push_back(i);
      benchmark::DoNotOptimize(&l.back());
    }
    r.release();
  }
}

template <class F, class Kind>
void map10000(benchmark::State& state) {
  Kind r;
  for (auto _ : state) {
    {
      std::map<int, int, std::less<int>, typename F::template alloc<std::pair<const int, int>>> m(
          &r);
      for (int i = 0; i < 10000; ++i) m.emplace((i * 7919) % 10007, i);
      benchmark::DoNotOptimize(&m.begin()->second);
    }
    r.release();
  }
}

using K = kelto_family;
using S = std_family;

#define KELTO_BENCH_KINDS(fn, row)                        \
  BENCHMARK(fn<K, K::unsync>)->Name(row "/unsync/kelto"); \
  BENCHMARK(fn<S, S::unsync>)->Name(row "/unsync/std");   \
  BENCHMARK(fn<K, K::sync>)->Name(row "/sync/kelto");     \
  BENCHMARK(fn<S, S::sync>)->Name(row "/sync/std");       \
  BENCHMARK(fn<K, K::mono>)->Name(row "/mono/kelto");     \
  BENCHMARK(fn<S, S::mono>)->Name(row "/mono/std")

#define KELTO_BENCH_PAIR(size)                                                  \
  BENCHMARK(pair<K, K::unsync>)->Name("pair" #size "/unsync/kelto")->Arg(size); \
  BENCHMARK(pair<S, S::unsync>)->Name("pair" #size "/unsync/std")->Arg(size);   \
  BENCHMARK(pair<K, K::sync>)->Name("pair" #size "/sync/kelto")->Arg(size);     \
  BENCHMARK(pair<S, S::sync>)->Name("pair" #size "/sync/std")->Arg(size);       \
  BENCHMARK(pair<K, K::mono>)->Name("pair" #size "/mono/kelto")->Arg(size);     \
  BENCHMARK(pair<S, S::mono>)->Name("pair" #size "/mono/std")->Arg(size);       \
  BENCHMARK(sync_two_threads<K>)                                                \
      ->Name("sync2threads" #size "/kelto")                                     \
      ->Arg(size)                                                               \
      ->Threads(2)                                                              \
      ->UseRealTime();                                                          \
  BENCHMARK(sync_two_threads<S>)                                                \
      ->Name("sync2threads" #size "/std")                                       \
      ->Arg(size)                                                               \
      ->Threads(2)                                                              \
      ->UseRealTime()

KELTO_BENCH_PAIR(8);
KELTO_BENCH_PAIR(64);
KELTO_BENCH_PAIR(512);
KELTO_BENCH_KINDS(release10000, "release10000");
KELTO_BENCH_KINDS(vector100000, "vector100000");
KELTO_BENCH_KINDS(list10000, "list10000");
KELTO_BENCH_KINDS(map10000, "map10000");

// --- std::pmr through the adaptor at the standard containers' default alignment --------------

template <class R>
void pair64_at(benchmark::State& state, R& r, std::size_t alignment) {
  for (auto _ : state) {
    void* p = r.allocate(64, alignment);
    benchmark::DoNotOptimize(p);
    r.deallocate(p, 64, alignment);
  }
}

void adaptor_kelto16(benchmark::State& state) {
  kp::unsynchronized_pool_resource pool;
  kp::to_std_resource_adaptor adaptor(&pool);
  pair64_at(state, opaque<std_family>(adaptor), 16);
}
BENCHMARK(adaptor_kelto16)->Name("adaptor64/kelto_align16");

void adaptor_pool8(benchmark::State& state) {
  kp::unsynchronized_pool_resource pool;
  pair64_at(state, opaque<kelto_family>(pool), 8);
}
BENCHMARK(adaptor_pool8)->Name("adaptor64/pool_align8");

void adaptor_std16(benchmark::State& state) {
  std::pmr::unsynchronized_pool_resource pool;
  pair64_at(state, opaque<std_family>(pool), 16);
}
BENCHMARK(adaptor_std16)->Name("adaptor64/std_align16");

struct alignas(16) wide {
  long double value;
};

template <bool Kelto>
void std_containers16(benchmark::State& state, bool map) {
  kp::unsynchronized_pool_resource kelto_pool;
  kp::to_std_resource_adaptor adaptor(&kelto_pool);
  std::pmr::unsynchronized_pool_resource std_pool;
  std::pmr::memory_resource* r = Kelto ? static_cast<std::pmr::memory_resource*>(&adaptor)
                                       : static_cast<std::pmr::memory_resource*>(&std_pool);
  benchmark::DoNotOptimize(r);
  for (auto _ : state) {
    if (map) {
      std::pmr::map<int, wide> m(r);
      for (int i = 0; i < 10000; ++i)
        m.emplace(i * 7919 % 10000, wide{static_cast<long double>(i)});
      benchmark::DoNotOptimize(m.size());
    } else {
      std::pmr::vector<long double> v(r);
      for (int i = 0; i < 100000; ++i) v.push_back(i);
      benchmark::DoNotOptimize(v.data());
    }
  }
}
void ldvector_kelto(benchmark::State& state) { std_containers16<true>(state, false); }
void ldvector_std(benchmark::State& state) { std_containers16<false>(state, false); }
void map16_kelto(benchmark::State& state) { std_containers16<true>(state, true); }
void map16_std(benchmark::State& state) { std_containers16<false>(state, true); }
BENCHMARK(ldvector_kelto)->Name("ldvector100000/kelto");
BENCHMARK(ldvector_std)->Name("ldvector100000/std");
BENCHMARK(map16_kelto)->Name("map16_10000/kelto");
BENCHMARK(map16_std)->Name("map16_10000/std");

}  // namespace

int main(int argc, char** argv) {
  // Both families draw from the run-time's heap through their new/delete resources. Keep glibc
  // from returning memory to the system between iterations: otherwise a row measures its
  // trimming thresholds (which the first large block freed in the process moves) rather than the
  // resources.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  kelto::bench::ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_time_ratios("kelto", {"std"});
  reporter.print_throughput_ratios("kelto", {"std"});
  benchmark::Shutdown();
  return 0;
}

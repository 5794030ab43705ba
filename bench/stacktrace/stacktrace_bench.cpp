// Capturing 32 frames at depth 40 against glibc's backtrace() and libunwind's unw_backtrace(), and
// the 32-frame listing against dladdr and snprintf per frame.
// Goals: a 32-frame capture at most 0.6 times libunwind's unw_backtrace; the trace value type at
// most 1.05 times the bare capture call it wraps.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <string>

#include "kelto/stacktrace/frame.hpp"
#include "kelto/stacktrace/stacktrace.hpp"

namespace {

namespace st = kelto::stacktrace;
constexpr int frames_wanted = 32;

// Runs `capture` 40 frames below the benchmark loop.
template <int Depth, class Capture>
__attribute__((noinline)) int at_depth(Capture& capture) {
  int n;
  if constexpr (Depth == 0) {
    n = capture();
  } else {
    n = at_depth<Depth - 1>(capture);
  }
  benchmark::ClobberMemory();
  return n;
}

void collect_kelto(benchmark::State& state) {
  const void* frames[frames_wanted];
  // Skip collect's own frame: the same frames backtrace() returns.
  auto capture = [&] {
    return static_cast<int>(st::detail::this_thread_frames::collect(frames, frames_wanted, 1));
  };
  for (auto _ : state) benchmark::DoNotOptimize(at_depth<40>(capture));
}
BENCHMARK(collect_kelto)->Name("collect_32_of_40/kelto");

void collect_glibc(benchmark::State& state) {
  void* frames[frames_wanted];
  auto capture = [&] { return backtrace(frames, frames_wanted); };
  for (auto _ : state) benchmark::DoNotOptimize(at_depth<40>(capture));
}
BENCHMARK(collect_glibc)->Name("collect_32_of_40/glibc_backtrace");

#if defined(KELTO_BENCH_LIBUNWIND)
// libunwind is opened privately rather than linked: it also exports backtrace and
// _Unwind_Backtrace, which would then stand in for the C library's and libgcc's in this process.
using unw_backtrace_fn = int (*)(void**, int);
unw_backtrace_fn libunwind_backtrace() {
  static const unw_backtrace_fn fn = [] {
    void* library = dlopen(KELTO_BENCH_LIBUNWIND, RTLD_NOW | RTLD_LOCAL);
    return library == nullptr ? nullptr
                              : reinterpret_cast<unw_backtrace_fn>(dlsym(library, "unw_backtrace"));
  }();
  return fn;
}

void collect_libunwind(benchmark::State& state) {
  const unw_backtrace_fn unw_backtrace = libunwind_backtrace();
  if (unw_backtrace == nullptr) {
    state.SkipWithError("cannot open " KELTO_BENCH_LIBUNWIND);
    return;
  }
  void* frames[frames_wanted];
  auto capture = [&] { return unw_backtrace(frames, frames_wanted); };
  for (auto _ : state) benchmark::DoNotOptimize(at_depth<40>(capture));
}
BENCHMARK(collect_libunwind)->Name("collect_32_of_40/libunwind_unw_backtrace");
#endif

// The trace value type against the bare collect it wraps: the same 32 frames at depth 40.
void value_kelto(benchmark::State& state) {
  auto capture = [] {
    const st::stacktrace trace(0, frames_wanted);
    benchmark::DoNotOptimize(trace.data());
    return static_cast<int>(trace.size());
  };
  for (auto _ : state) benchmark::DoNotOptimize(at_depth<40>(capture));
}
BENCHMARK(value_kelto)->Name("value_32_of_40/kelto_stacktrace");

// The bare call is the collect_32_of_40 contender, under this row's name.
BENCHMARK(collect_kelto)->Name("value_32_of_40/bare_collect");

struct stack_sample {
  const void* frames[frames_wanted];
  std::size_t size = 0;
  stack_sample() {
    auto capture = [&] {
      return static_cast<int>(st::detail::this_thread_frames::collect(frames, frames_wanted, 1));
    };
    size = static_cast<std::size_t>(at_depth<40>(capture));
  }
};

void listing_kelto(benchmark::State& state) {
  const stack_sample sample;
  const auto* frames = reinterpret_cast<const st::frame*>(sample.frames);
  for (auto _ : state) benchmark::DoNotOptimize(st::detail::to_string(frames, sample.size));
}
BENCHMARK(listing_kelto)->Name("listing_32/kelto");

void listing_dladdr(benchmark::State& state) {
  const stack_sample sample;
  for (auto _ : state) {
    std::string text;
    char line[512];
    for (std::size_t i = 0; i < sample.size; ++i) {
      Dl_info info{};
      dladdr(sample.frames[i], &info);
      std::snprintf(
          line, sizeof line, "%2zu# 0x%016llX in %s\n", i,
          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(sample.frames[i])),
          info.dli_fname != nullptr ? info.dli_fname : "");
      text += line;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(listing_dladdr)->Name("listing_32/dladdr_snprintf");

}  // namespace

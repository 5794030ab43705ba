// Resolving a 32-frame trace to names and source lines: the first resolution in a fresh process
// (this program run again) against one addr2line process over the
// same 32 addresses, and a warm resolution against glibc's backtrace_symbols().
// Goals: the first resolution under a tenth of the addr2line run; a warm one under 20 µs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kelto/stacktrace/stacktrace.hpp"
#include "kelto/stacktrace/symbols.hpp"

namespace {

namespace st = kelto::stacktrace;
constexpr int frames_wanted = 32;

// 40 distinct functions deep, so that the 32 frames are 32 different addresses of this program.
template <int Depth>
__attribute__((noinline)) st::stacktrace at_depth() {
  if constexpr (Depth == 0) {
    return st::stacktrace(0, frames_wanted);
  } else {
    st::stacktrace trace = at_depth<Depth - 1>();
    benchmark::ClobberMemory();
    return trace;
  }
}

const st::stacktrace& trace() {
  static const st::stacktrace captured = at_depth<40>();
  return captured;
}

// CPU time of the waited-for child processes so far, in nanoseconds: a figure that the load of
// the machine changes less than the wall time.
double children_cpu_ns() {
  rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
}

double thread_cpu_ns() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e9 + now.tv_nsec;
}

struct child_times {
  double wall = -1;
  double cpu = -1;
};

// The first resolution in a process that has resolved nothing: this program run again with
// KELTO_SYMBOLS_BENCH_CHILD set resolves the trace once before main() and prints its wall and
// CPU nanoseconds.
child_times first_resolution_in_child() {
  child_times ns;
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return ns;
  exe[length] = '\0';
  FILE* child = popen((std::string("KELTO_SYMBOLS_BENCH_CHILD=1 '") + exe + "'").c_str(), "r");
  if (child == nullptr) return ns;
  if (std::fscanf(child, "%lf %lf", &ns.wall, &ns.cpu) != 2) ns.wall = -1;
  if (pclose(child) != 0) ns.wall = -1;
  return ns;
}

[[gnu::constructor]] void resolve_once_as_child() {
  if (std::getenv("KELTO_SYMBOLS_BENCH_CHILD") == nullptr) return;
  const st::stacktrace& captured = trace();
  const double cpu_start = thread_cpu_ns();
  const auto start = std::chrono::steady_clock::now();
  const std::vector<st::resolved_frame> frames = st::resolve(captured);
  const auto stop = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ns() - cpu_start;
  // A resolution that names nothing is no measurement.
  if (frames.size() != frames_wanted || frames[0].function.empty()) std::_Exit(1);
  std::printf("%.0f %.0f\n", std::chrono::duration<double, std::nano>(stop - start).count(), cpu);
  std::fflush(stdout);
  std::_Exit(0);
}

void first_kelto(benchmark::State& state) {
  trace();
  double cpu = 0;
  for (auto _ : state) {
    const child_times ns = first_resolution_in_child();
    if (ns.wall < 0) {
      state.SkipWithError("the child resolved nothing");
      return;
    }
    state.SetIterationTime(ns.wall * 1e-9);
    cpu += ns.cpu;
  }
  state.counters["child_cpu_us"] = cpu / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(first_kelto)->Name("resolve_32_first/kelto")->UseManualTime()->Iterations(20);

// One addr2line process over the 32 addresses (file-relative, one byte back from each return
// address as the library does), names demangled and inlined calls shown, its output read.
void first_addr2line(benchmark::State& state) {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) {
    state.SkipWithError("no /proc/self/exe");
    return;
  }
  exe[length] = '\0';
  std::string command = std::string("addr2line -f -C -i -e ") + exe;
  for (const st::frame& f : trace()) {
    Dl_info info;
    if (dladdr(f.address(), &info) == 0) continue;
    char text[32];
    std::snprintf(
        text, sizeof text, " 0x%llx",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(f.address()) -
                                        reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1));
    command += text;
  }
  std::size_t lines = 0;
  const double cpu_start = children_cpu_ns();
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
      state.SkipWithError("addr2line did not start");
      return;
    }
    char line[4096];
    lines = 0;
    while (std::fgets(line, sizeof line, out) != nullptr) ++lines;
    pclose(out);
  }
  if (lines < 2 * frames_wanted) state.SkipWithError("addr2line named fewer frames");
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["child_cpu_us"] =
      (children_cpu_ns() - cpu_start) / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(first_addr2line)->Name("resolve_32_first/addr2line_process")->Iterations(20);

void warm_kelto(benchmark::State& state) {
  benchmark::DoNotOptimize(st::resolve(trace()));
  for (auto _ : state) benchmark::DoNotOptimize(st::resolve(trace()));
}
BENCHMARK(warm_kelto)->Name("resolve_32_warm/kelto");

void warm_glibc(benchmark::State& state) {
  void* frames[frames_wanted];
  for (int i = 0; i < frames_wanted; ++i) frames[i] = const_cast<void*>(trace()[i].address());
  for (auto _ : state) {
    char** names = backtrace_symbols(frames, frames_wanted);
    benchmark::DoNotOptimize(names);
    std::free(names);
  }
}
BENCHMARK(warm_glibc)->Name("resolve_32_warm/glibc_backtrace_symbols");

// The listing too: resolution and text.
void warm_text_kelto(benchmark::State& state) {
  benchmark::DoNotOptimize(st::resolve(trace()));
  for (auto _ : state) benchmark::DoNotOptimize(st::to_string(st::resolve(trace())));
}
BENCHMARK(warm_text_kelto)->Name("resolve_32_warm_text/kelto");
BENCHMARK(warm_glibc)->Name("resolve_32_warm_text/glibc_backtrace_symbols");

}  // namespace

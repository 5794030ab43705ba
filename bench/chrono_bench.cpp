// Clock and timer readings against the standard library's clocks and the system queries that
// yield the same quantities. Prints the ratios kelto / peer after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelto/chrono/chrono.hpp"
#include "kelto/timer/timer.hpp"

namespace {

void kelto_steady_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::chrono::steady_clock::now());
}
void std_steady_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
void kelto_system_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::chrono::system_clock::now());
}
void std_system_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
void clock_gettime_monotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    benchmark::DoNotOptimize(t);
  }
}
void clock_gettime_realtime(benchmark::State& state) {
  for (auto _ : state) {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    benchmark::DoNotOptimize(t);
  }
}

void kelto_thread_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::chrono::thread_clock::now());
}
void clock_gettime_thread_cputime(benchmark::State& state) {
  for (auto _ : state) {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    benchmark::DoNotOptimize(t);
  }
}
void getrusage_thread(benchmark::State& state) {
  for (auto _ : state) {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    benchmark::DoNotOptimize(u);
  }
}

void kelto_process_user_cpu_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::chrono::process_user_cpu_clock::now());
}
void kelto_process_cpu_clock_now(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kelto::chrono::process_cpu_clock::now());
}
void clock_gettime_process_cputime(benchmark::State& state) {
  for (auto _ : state) {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    benchmark::DoNotOptimize(t);
  }
}
void getrusage_self(benchmark::State& state) {
  for (auto _ : state) {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    benchmark::DoNotOptimize(u);
  }
}
// What process_cpu_clock needs from the system: user and system time, and real time.
void getrusage_self_and_monotonic(benchmark::State& state) {
  for (auto _ : state) {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(t);
  }
}

void kelto_cpu_timer_elapsed(benchmark::State& state) {
  kelto::timer::cpu_timer timer;
  for (auto _ : state) benchmark::DoNotOptimize(timer.elapsed());
}
// One steady reading plus one process-times query: what elapsed() on a running timer needs.
void std_steady_and_getrusage_self(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    benchmark::DoNotOptimize(u);
  }
}

BENCHMARK(kelto_steady_clock_now);
BENCHMARK(std_steady_clock_now);
BENCHMARK(clock_gettime_monotonic);
BENCHMARK(kelto_system_clock_now);
BENCHMARK(std_system_clock_now);
BENCHMARK(clock_gettime_realtime);
BENCHMARK(kelto_thread_clock_now);
BENCHMARK(clock_gettime_thread_cputime);
BENCHMARK(getrusage_thread);
BENCHMARK(kelto_process_user_cpu_clock_now);
BENCHMARK(kelto_process_cpu_clock_now);
BENCHMARK(clock_gettime_process_cputime);
BENCHMARK(getrusage_self);
BENCHMARK(getrusage_self_and_monotonic);
BENCHMARK(kelto_cpu_timer_elapsed);
BENCHMARK(std_steady_and_getrusage_self);

// Keeps each benchmark's time per iteration for the ratio table.
class recording_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // With repetitions the median, reported after the single runs, is the one kept.
      ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct pair {
    const char* ours;
    const char* peer;
    double goal;
  };
  const pair pairs[] = {
      {"kelto_steady_clock_now", "std_steady_clock_now", 1.15},
      {"kelto_system_clock_now", "std_system_clock_now", 1.15},
      {"kelto_thread_clock_now", "clock_gettime_thread_cputime", 1.10},
      {"kelto_thread_clock_now", "getrusage_thread", 1.10},
      {"kelto_process_user_cpu_clock_now", "getrusage_self", 1.10},
      {"kelto_process_cpu_clock_now", "getrusage_self_and_monotonic", 1.10},
      {"kelto_cpu_timer_elapsed", "std_steady_and_getrusage_self", 1.10},
  };
  std::printf("\n%-34s %-30s %10s %10s %7s %5s\n", "kelto", "peer", "kelto ns", "peer ns", "ratio",
              "goal");
  for (const pair& p : pairs) {
    const auto ours = reporter.ns.find(p.ours);
    const auto peer = reporter.ns.find(p.peer);
    if (ours == reporter.ns.end() || peer == reporter.ns.end()) continue;
    std::printf("%-34s %-30s %10.1f %10.1f %7.3f %5.2f\n", p.ours, p.peer, ours->second,
                peer->second, ours->second / peer->second, p.goal);
  }
  benchmark::Shutdown();
  return 0;
}

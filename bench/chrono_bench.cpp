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

// Times clock and timer readings as Google Benchmark rows, then divides kelto's time by a peer's
// for chosen pairs. Each benchmark function repeats one reading, or the system calls that yield
// the same quantity, and hands the result to DoNotOptimize so the compiler cannot drop it. The
// registrations name the rows quantity/contender, and main looks up those same strings in the map
// that recording_reporter fills while runs are reported. The table can therefore be printed only
// after the runs, and a row renamed in one place must be renamed in the other.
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
// getrusage fills a whole rusage, with user and system time in separate fields, so this row pays
// for more than the one figure a CPU clock returns.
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
// This clock counts user and system time together. Its row appears in the console output only,
// since no entry of the pairs table in main names it.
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
  // Built once outside the loop, so only elapsed() is timed and not the timer's construction.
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

// Name() replaces the function's name in the output, and it is the key under which the reporter
// stores the time.
BENCHMARK(kelto_steady_clock_now)->Name("steady_now/kelto");
BENCHMARK(std_steady_clock_now)->Name("steady_now/std_chrono");
BENCHMARK(clock_gettime_monotonic)->Name("steady_now/clock_gettime");
BENCHMARK(kelto_system_clock_now)->Name("system_now/kelto");
BENCHMARK(std_system_clock_now)->Name("system_now/std_chrono");
BENCHMARK(clock_gettime_realtime)->Name("system_now/clock_gettime");
BENCHMARK(kelto_thread_clock_now)->Name("thread_cpu_now/kelto");
BENCHMARK(clock_gettime_thread_cputime)->Name("thread_cpu_now/clock_gettime");
BENCHMARK(getrusage_thread)->Name("thread_cpu_now/getrusage");
BENCHMARK(kelto_process_user_cpu_clock_now)->Name("process_user_now/kelto");
BENCHMARK(kelto_process_cpu_clock_now)->Name("process_times_now/kelto");
BENCHMARK(clock_gettime_process_cputime)->Name("process_user_now/clock_gettime");
BENCHMARK(getrusage_self)->Name("process_user_now/getrusage");
BENCHMARK(getrusage_self_and_monotonic)->Name("process_times_now/getrusage_and_monotonic");
BENCHMARK(kelto_cpu_timer_elapsed)->Name("cpu_timer_elapsed/kelto");
BENCHMARK(std_steady_and_getrusage_self)->Name("cpu_timer_elapsed/std_chrono_and_getrusage");

// Keeps each benchmark's time per iteration for the ratio table.
class recording_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Mean, deviation and other aggregates would overwrite the entry, so only the median passes.
      // Three repetitions of 20, 26 and 21 ns leave 21 in the map.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // With repetitions the median, reported after the single runs, is the one kept.
      ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    // The base class still prints the usual console table; without this call the override would
    // silence it.
    ConsoleReporter::ReportRuns(runs);
  }
  // CPU time per iteration by row name. No registration sets a time unit, so the library's default
  // of nanoseconds applies.
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before the run, because it reads the benchmark flags, such as the filter and the
  // repetitions, out of argv.
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct pair {
    const char* ours;
    const char* peer;
    // Highest wanted ratio of ours to peer. It is only printed beside the result: a ratio above it
    // does not change the exit status.
    double goal;
  };
  // A kelto row may stand against several peers, as thread_cpu_now does.
  const pair pairs[] = {
      {"steady_now/kelto", "steady_now/std_chrono", 1.15},
      {"system_now/kelto", "system_now/std_chrono", 1.15},
      {"thread_cpu_now/kelto", "thread_cpu_now/clock_gettime", 1.10},
      {"thread_cpu_now/kelto", "thread_cpu_now/getrusage", 1.10},
      {"process_user_now/kelto", "process_user_now/getrusage", 1.10},
      {"process_times_now/kelto", "process_times_now/getrusage_and_monotonic", 1.10},
      {"cpu_timer_elapsed/kelto", "cpu_timer_elapsed/std_chrono_and_getrusage", 1.10},
  };
  std::printf("\n%-34s %-30s %10s %10s %7s %5s\n", "kelto", "peer", "kelto ns", "peer ns", "ratio",
              "goal");
  for (const pair& p : pairs) {
    const auto ours = reporter.ns.find(p.ours);
    const auto peer = reporter.ns.find(p.peer);
    // A filter can leave either row unrun, and such a pair is skipped. Using find() also avoids
    // inserting a zero time that would then be divided by.
    if (ours == reporter.ns.end() || peer == reporter.ns.end()) continue;
    // A ratio below 1 means kelto was faster; 23 ns against 20 ns prints 1.150.
    std::printf("%-26s %-44s %10.1f %10.1f %7.3f %5.2f\n", p.ours, p.peer, ours->second,
                peer->second, ours->second / peer->second, p.goal);
  }
  benchmark::Shutdown();
  return 0;
}

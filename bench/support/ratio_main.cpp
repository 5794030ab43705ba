// main() of the benchmark programs: runs every benchmark, then prints each kelto benchmark's time
// as a ratio of its peers' (benchmarks are named "<subject>/<contender>", the contender "kelto"
// or the peer's name).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

class recording_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        real[run.run_name.str()].push_back(run.GetAdjustedRealTime());
        cpu[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        // With --benchmark_display_aggregates_only the repetitions never reach this reporter.
        median_real[run.run_name.str()] = run.GetAdjustedRealTime();
        median_cpu[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of each benchmark's repetitions (Google Benchmark's own where it reported one).
  static std::map<std::string, double> medians(
      const std::map<std::string, std::vector<double>>& samples,
      const std::map<std::string, double>& reported) {
    std::map<std::string, double> result = reported;
    for (auto [name, times] : samples) {
      if (result.count(name) != 0) continue;
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      result[name] = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    return result;
  }
  std::map<std::string, std::vector<double>> real;
  std::map<std::string, std::vector<double>> cpu;
  std::map<std::string, double> median_real;
  std::map<std::string, double> median_cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both clocks: on a busy machine the CPU time is the steadier of the two.
  const auto real = recording_reporter::medians(reporter.real, reporter.median_real);
  const auto cpu = recording_reporter::medians(reporter.cpu, reporter.median_cpu);
  std::printf("\nratios of medians, peer / kelto (above 1: kelto is faster)     real      cpu\n");
  for (const auto& [name, time] : real) {
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos || name.compare(slash + 1, 5, "kelto") != 0) continue;
    const std::string subject = name.substr(0, slash);
    for (const auto& [peer, peer_time] : real) {
      if (peer != name && peer.compare(0, subject.size() + 1, subject + "/") == 0) {
        std::printf("  %-24s %-36s %6.2fx  %6.2fx\n", subject.c_str(),
                    peer.substr(slash + 1).c_str(), peer_time / time, cpu.at(peer) / cpu.at(name));
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}

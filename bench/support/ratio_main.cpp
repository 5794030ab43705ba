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
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        samples[run.run_name.str()].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of each benchmark's repetitions.
  std::map<std::string, double> medians() const {
    std::map<std::string, double> result;
    for (auto [name, times] : samples) {
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      result[name] = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    return result;
  }
  std::map<std::string, std::vector<double>> samples;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  recording_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto times = reporter.medians();
  std::printf("\nratios of median real times (peer / kelto; above 1 means kelto is faster)\n");
  for (const auto& [name, time] : times) {
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos || name.compare(slash + 1, 5, "kelto") != 0) continue;
    const std::string subject = name.substr(0, slash);
    for (const auto& [peer, peer_time] : times) {
      if (peer != name && peer.compare(0, subject.size() + 1, subject + "/") == 0) {
        std::printf("  %-28s %-36s %6.2fx\n", subject.c_str(), peer.substr(slash + 1).c_str(),
                    peer_time / time);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}

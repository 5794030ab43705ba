// A console reporter that also keeps the median of every benchmark and, at the end, prints the
// ratio of each named contender to a baseline. Benchmarks are named "<row>/<contender>".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelto::bench {

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Repetitions report a "median" aggregate; a single run reports itself.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      std::string name = run.run_name.function_name;
      const double ns = run.GetAdjustedRealTime();
      auto items = run.counters.find("items_per_second");
      results_[name] = {ns, items == run.counters.end() ? 0.0 : static_cast<double>(items->second)};
    }
  }

  struct result {
    double ns;                // median real time per iteration
    double items_per_second;  // median throughput, where the benchmark counts items
  };

  // Prints "row: ours X ns, peer Y ns, ratio" lines; ratio < 1 means ours is faster.
  void print_time_ratios(const std::string& ours, const std::vector<std::string>& peers) const {
    std::printf("\n%-44s %12s %12s %8s\n", "ratio of medians (time, ours/peer)", "ours ns",
                "peer ns", "ratio");
    for (const auto& [name, r] : results_) {
      if (!ends_with(name, "/" + ours)) continue;
      const std::string row = name.substr(0, name.size() - ours.size() - 1);
      for (const std::string& peer : peers) {
        auto it = results_.find(row + "/" + peer);
        if (it == results_.end()) continue;
        std::printf("%-44s %12.2f %12.2f %8.3f\n", (row + " vs " + peer).c_str(), r.ns,
                    it->second.ns, r.ns / it->second.ns);
      }
    }
  }

  // Same for throughput; ratio > 1 means ours does more per second.
  void print_throughput_ratios(const std::string& ours,
                               const std::vector<std::string>& peers) const {
    std::printf("\n%-44s %12s %12s %8s\n", "ratio of medians (throughput, ours/peer)", "ours M/s",
                "peer M/s", "ratio");
    for (const auto& [name, r] : results_) {
      if (!ends_with(name, "/" + ours) || r.items_per_second == 0) continue;
      const std::string row = name.substr(0, name.size() - ours.size() - 1);
      for (const std::string& peer : peers) {
        auto it = results_.find(row + "/" + peer);
        if (it == results_.end() || it->second.items_per_second == 0) continue;
        std::printf("%-44s %12.2f %12.2f %8.3f\n", (row + " vs " + peer).c_str(),
                    r.items_per_second / 1e6, it->second.items_per_second / 1e6,
                    r.items_per_second / it->second.items_per_second);
      }
    }
  }

 private:
  static bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  std::map<std::string, result> results_;
};

}  // namespace kelto::bench

#include "bench/support/reporters.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrune::bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& r : runs) {
    // With repetitions, the mean stands for the benchmark.
    if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
    times_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const auto& r : ratios_) print(r);
}

void RatioReporter::print(const Ratio& ratio) const {
  auto t = times_.find(ratio.theirs);
  auto o = times_.find(ratio.ours);
  if (t == times_.end() || o == times_.end() || o->second <= 0) return;
  const double r = t->second / o->second;
  if (ratio.target <= 0) {
    std::printf("%s: %.2fx faster\n", ratio.what, r);
  } else {
    std::printf("%s: %.2fx faster (target %.1fx) %s\n", ratio.what, r, ratio.target,
                r >= ratio.target ? "met" : "NOT met");
  }
}

int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

namespace {

// Collects the nanoseconds per iteration of every run.
class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      ns_per_iter[r.run_name.function_name].push_back(r.real_accumulated_time * 1e9 /
                                                      static_cast<double>(r.iterations));
    }
  }
  std::map<std::string, std::vector<double>> ns_per_iter;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

std::map<std::string, double> run_alternating(int argc, char** argv, std::initializer_list<Alternate> benchmarks,
                                              int rounds, double min_time_s) {
  for (int i = 0; i < rounds; ++i) {
    for (const auto& b : benchmarks) benchmark::RegisterBenchmark(b.name, b.run)->MinTime(min_time_s);
  }
  benchmark::Initialize(&argc, argv);
  RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::map<std::string, double> medians;
  for (auto& [name, times] : reporter.ns_per_iter) medians[name] = median(std::move(times));
  return medians;
}

}  // namespace kestrune::bench

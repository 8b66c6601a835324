/*
 * Collects benchmark times by name, reduces each name to its median and prints how the medians
 * compare. Both reporters pass every batch of runs to RunTimes::add as well as to the console;
 * RatioReporter prints its ratios once the library finalizes it, while run_alternating returns the
 * medians to its caller.
 */
#include "bench/support/reporters.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kestrune::bench {

namespace {

double ns_per_iteration(const benchmark::BenchmarkReporter::Run& r) {
  // The accumulated time is in seconds over all iterations: 0.5 s over 1,000,000 iterations gives
  // 500 ns.
  return r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
}

// Needs at least one value; the lists in RunTimes have one, as a name is entered only together
// with a time. An even count averages the middle two: 10, 20, 40, 100 gives 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string format(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

}  // namespace

void RunTimes::add(const std::vector<Run>& runs) {
  // The library hands over one benchmark's runs, then (with repetitions)
  // their aggregates in a call of their own; only the aggregates come when
  // the flags hide the runs.
  bool had_runs = false;
  for (const Run& r : runs) {
    if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
    // The function name leaves out settings such as the minimum time, so repeated registrations
    // under one name share a list.
    ns_[r.run_name.function_name].push_back(ns_per_iteration(r));
    runs_of_ = r.run_name.function_name;
    had_runs = true;
  }
  if (had_runs) return;
  for (const Run& r : runs) {
    if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median" || r.error_occurred || r.iterations == 0) {
      continue;
    }
    // After three reported repetitions of one benchmark, its median aggregate is skipped here, or
    // it would count as a fourth sample.
    if (r.run_name.function_name != runs_of_) ns_[r.run_name.function_name].push_back(ns_per_iteration(r));
  }
  runs_of_.clear();
}

std::map<std::string, double> RunTimes::medians() const {
  std::map<std::string, double> out;
  for (const auto& [name, times] : ns_) out[name] = median(times);
  return out;
}

std::string ratio_line(const Ratio& ratio, const std::map<std::string, double>& ns_per_iter) {
  auto t = ns_per_iter.find(ratio.theirs);
  auto o = ns_per_iter.find(ratio.ours);
  // A missing or zero time ends here, ahead of the division.
  if (t == ns_per_iter.end() || o == ns_per_iter.end() || o->second <= 0 || t->second <= 0) {
    return format("%s%s: not measured", kRatioPrefix, ratio.what);
  }
  // Times are inverse to speed, so theirs is on top: 300 ns against 200 ns is 1.50x as fast.
  const double r = t->second / o->second;
  if (ratio.target <= 0) return format("%s%s: %.2fx as fast", kRatioPrefix, ratio.what, r);
  // The verdict uses the unrounded ratio: 1.499 against a target of 1.5 prints as 1.50x, yet NOT
  // met.
  return format("%s%s: %.2fx as fast (target %.2fx) %s", kRatioPrefix, ratio.what, r, ratio.target,
                r >= ratio.target ? "met" : "NOT met");
}

void print_ratios(const std::vector<Ratio>& ratios, const std::map<std::string, double>& ns_per_iter) {
  for (const Ratio& r : ratios) std::printf("%s\n", ratio_line(r, ns_per_iter).c_str());
  std::fflush(stdout);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  times_.add(runs);
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  print_ratios(ratios_, times_.medians());
}

int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  // An unknown flag ends the program with status 1 before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

namespace {

class RoundsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    times.add(runs);
  }
  RunTimes times;
};

}  // namespace

std::map<std::string, double> run_alternating(int argc, char** argv, std::initializer_list<Alternate> benchmarks,
                                              int rounds, double min_time_s) {
  // Rounds are the outer loop, so A and B register as A, B, A, B rather than A, A, B, B; seven
  // rounds of two make 14 registrations, which add pools back into two names.
  for (int i = 0; i < rounds; ++i) {
    for (const auto& b : benchmarks) benchmark::RegisterBenchmark(b.name, b.run)->MinTime(min_time_s);
  }
  benchmark::Initialize(&argc, argv);
  RoundsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.times.medians();
}

}  // namespace kestrune::bench

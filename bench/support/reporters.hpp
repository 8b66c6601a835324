#pragma once
// What the benchmark programs share: the times they measured, whatever the
// library's flags report (every run, or only the aggregates of repetitions),
// the ratio lines against a yardstick, and alternating rounds compared by
// their medians.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::bench {

// One ratio: how many times as fast `ours` ran as `theirs`, and whether that
// meets `target` (no target when it is 0).
struct Ratio {
  const char* what;
  const char* theirs;
  const char* ours;
  double target;
};

// Every ratio line starts so; scripts/bench gathers them into its summary.
inline constexpr const char* kRatioPrefix = "ratio: ";

// Nanoseconds per iteration by benchmark name. Takes the runs of each
// repetition when they are reported, else the median of their aggregates
// (--benchmark_report_aggregates_only / --benchmark_display_aggregates_only).
class RunTimes {
 public:
  using Run = benchmark::BenchmarkReporter::Run;
  void add(const std::vector<Run>& runs);
  // The median of what was seen per name.
  std::map<std::string, double> medians() const;

 private:
  std::map<std::string, std::vector<double>> ns_;
  std::string runs_of_;  // the benchmark whose runs came last: its aggregates add nothing
};

// "ratio: <what>: 3.69x as fast (target 1.50x) met", "... NOT met", without
// the target part when there is none, or "ratio: <what>: not measured".
std::string ratio_line(const Ratio& ratio, const std::map<std::string, double>& ns_per_iter);
// Every line on standard output.
void print_ratios(const std::vector<Ratio>& ratios, const std::map<std::string, double>& ns_per_iter);

// The console output, then the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::vector<Ratio> ratios_;
  RunTimes times_;
};

// A whole benchmark main: runs what is registered, then prints the ratios.
int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios);

struct Alternate {
  const char* name;
  void (*run)(benchmark::State&);
};

// Registers the benchmarks in `rounds` alternating rounds, so a busy machine
// slows all of them alike, runs them and answers the median nanoseconds per
// iteration of each by name (only those that ran).
std::map<std::string, double> run_alternating(int argc, char** argv, std::initializer_list<Alternate> benchmarks,
                                              int rounds = 7, double min_time_s = 0.3);

}  // namespace kestrune::bench

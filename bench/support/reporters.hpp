#pragma once
// What the benchmark programs share: the ratio summary printed after a run
// against a yardstick, and alternating rounds compared by their medians.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::bench {

// One line of the summary: how many times faster `ours` ran than `theirs`,
// and whether that meets `target` (no target when it is 0).
struct Ratio {
  const char* what;
  const char* theirs;
  const char* ours;
  double target;
};

// The console output, then one line per ratio from the time per iteration of
// each benchmark (the mean where it is repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  void print(const Ratio& r) const;
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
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

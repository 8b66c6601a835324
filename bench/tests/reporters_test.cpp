// The ratio lines come out under every reporting flag of the library: the
// times are read from the runs when they are reported and from the
// aggregates of repetitions when only those are.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/support/reporters.hpp"

namespace kestrune::bench {
namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// Builds benchmark runs by hand and feeds them to RunTimes to check the median it takes per name,
// then checks the text ratio_line makes from such medians. The last test closes the gap to the
// real library: it runs two small loops under several flag sets, through run_with_ratios and then
// run_alternating. Those runs share the library's process-wide flags and registry, so each pass
// sets its flags in full and clears the registry.
BenchRun iteration(const char* name, double seconds, benchmark::IterationCount iterations) {
  BenchRun r;
  r.run_name.function_name = name;
  r.run_type = BenchRun::RT_Iteration;
  r.iterations = iterations;
  // This is the total over all iterations, not the time of one: 1e-3 s over 1000 iterations is
  // 1000 ns each.
  r.real_accumulated_time = seconds;
  return r;
}

// Aggregates carry a total and an iteration count just as runs do, so a median of 4e-3 s over 1000
// iterations is expected to come out as 4000 ns.
BenchRun aggregate(const char* name, const char* which, double seconds, benchmark::IterationCount iterations) {
  BenchRun r = iteration(name, seconds, iterations);
  r.run_type = BenchRun::RT_Aggregate;
  r.aggregate_name = which;
  return r;
}

TEST(RunTimes, FromRunsOrFromAggregatesAlone) {
  struct Case {
    const char* what;
    std::vector<std::vector<BenchRun>> batches;  // as the library hands them over
    // Expected median time of one iteration of "a". Each case picks its numbers so that a wrong
    // source shows: in the second, the runs give 1000, 3000 and 2000 ns, hence 2000, while the
    // median aggregate would give 9000.
    double ns;
  };
  const Case cases[] = {
      {"one run", {{iteration("a", 1e-3, 1000)}}, 1000},
      // Repetitions: the runs count, their aggregates add nothing.
      {"runs and their aggregates",
       {{iteration("a", 1e-3, 1000), iteration("a", 3e-3, 1000), iteration("a", 2e-3, 1000)},
        {aggregate("a", "mean", 2e-3, 1000), aggregate("a", "median", 9e-3, 1000), aggregate("a", "stddev", 1, 1000)}},
       2000},
      // Only aggregates reported: the median stands for the benchmark.
      {"aggregates only",
       {{aggregate("a", "mean", 5e-3, 1000), aggregate("a", "median", 4e-3, 1000), aggregate("a", "cv", 0.1, 1000)}},
       4000},
      // Alternating rounds, aggregates only: one median per round.
      {"rounds of aggregates",
       {{aggregate("a", "median", 1e-3, 1000)}, {aggregate("b", "median", 1, 1000)}, {aggregate("a", "median", 3e-3, 1000)},
        {aggregate("b", "median", 1, 1000)}, {aggregate("a", "median", 2e-3, 1000)}},
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunTimes times;
    // One RunTimes takes every batch before the medians are read, so the rounds case must gather
    // 1000, 3000 and 2000 ns across batches and keep the runs of "b" apart.
    for (const auto& b : c.batches) times.add(b);
    const auto ns = times.medians();
    ASSERT_TRUE(ns.contains("a"));
    EXPECT_DOUBLE_EQ(ns.at("a"), c.ns);
  }
}

TEST(RatioLine, Forms) {
  // The ratio is the first name's time over the second's: 300 / 100 gives 3.00, 300 / 600 gives
  // 0.50. A target of 0 drops the verdict, and a name missing from the map gives "not measured".
  const std::map<std::string, double> ns = {{"theirs", 300}, {"ours", 100}, {"slow", 600}};
  EXPECT_EQ(ratio_line({"x", "theirs", "ours", 2.0}, ns), "ratio: x: 3.00x as fast (target 2.00x) met");
  EXPECT_EQ(ratio_line({"x", "theirs", "slow", 0.85}, ns), "ratio: x: 0.50x as fast (target 0.85x) NOT met");
  EXPECT_EQ(ratio_line({"x", "theirs", "ours", 0}, ns), "ratio: x: 3.00x as fast");
  EXPECT_EQ(ratio_line({"x", "theirs", "gone", 2.0}, ns), "ratio: x: not measured");
}

// Twice the additions of ours. DoNotOptimize in the inner loop keeps the compiler from folding the
// sum into a constant, which would leave nothing to time.
void theirs(benchmark::State& state) {
  for (auto _ : state) {
    int x = 0;
    for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(x += i);
  }
}

void ours(benchmark::State& state) {
  for (auto _ : state) {
    int x = 0;
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(x += i);
  }
}

// The library's own runs under each flag, through both ways of running.
TEST(RatioReporter, EveryFlagGivesTheRatio) {
  // Every entry spells out all three flags because the library keeps flag values for the whole
  // process; one left out would keep its value from the pass before. With a single repetition
  // there are no aggregates, so the second entry still has to yield a time from the run itself.
  const std::vector<std::vector<std::string>> flags = {
      {"--benchmark_repetitions=1", "--benchmark_report_aggregates_only=false",
       "--benchmark_display_aggregates_only=false"},
      {"--benchmark_repetitions=1", "--benchmark_report_aggregates_only=true",
       "--benchmark_display_aggregates_only=false"},
      {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=false",
       "--benchmark_display_aggregates_only=false"},
      {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
       "--benchmark_display_aggregates_only=false"},
      {"--benchmark_repetitions=3", "--benchmark_report_aggregates_only=false",
       "--benchmark_display_aggregates_only=true"},
  };
  // With no target the line carries no verdict, so timing noise on a busy machine can't fail the
  // test.
  const Ratio ratio{"ours vs theirs", "theirs", "ours", 0};
  for (const auto& f : flags) {
    SCOPED_TRACE(::testing::PrintToString(f));
    std::vector<std::string> args = {"reporters_test", "--benchmark_min_time=0.002"};
    args.insert(args.end(), f.begin(), f.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // must not grow afterwards.
    for (auto& a : args) argv.push_back(a.data());
    int argc = static_cast<int>(argv.size());

    // Without this, the second pass would find the benchmarks of the first still registered and
    // run them again.
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("theirs", theirs);
    benchmark::RegisterBenchmark("ours", ours);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_with_ratios(argc, argv.data(), {ratio}), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ratio: ours vs theirs: "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("not measured"), std::string::npos) << printed;

    benchmark::ClearRegisteredBenchmarks();
    argc = static_cast<int>(argv.size());
    ::testing::internal::CaptureStdout();
    const auto medians = run_alternating(argc, argv.data(), {{"theirs", theirs}, {"ours", ours}}, 2, 0.002);
    ::testing::internal::GetCapturedStdout();
    // Asserted rather than expected, since at() below throws on a missing name.
    ASSERT_TRUE(medians.contains("theirs"));
    ASSERT_TRUE(medians.contains("ours"));
    EXPECT_GT(medians.at("theirs"), 0);
    EXPECT_GT(medians.at("ours"), 0);
  }
  benchmark::ClearRegisteredBenchmarks();
}

}  // namespace
}  // namespace kestrune::bench

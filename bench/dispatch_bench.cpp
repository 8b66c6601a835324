// The command dispatcher's name lookup over every command name beside an
// unordered_map keyed by a string built from the name (with the allocations
// of each counted), and the decoding of one input_pointer call's arguments
// beside a general-purpose JSON library's parse and member look-ups.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "app/commands/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "bench/support/reporters.hpp"

// The replaced operators pair malloc with free; GCC cannot see that through
// the library's inlined allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Shared by both lookup benchmarks: each reads it before its loop and reports the difference, so
// allocations made earlier do not count. It is atomic because operator new can run on any thread.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program, so allocations inside the libraries that use
// it are counted too. Relaxed order is enough for a bare tally that guards no other data.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench_dispatch {

namespace commands = kestrune::app::commands;

// These names both register the benchmarks and pick them out for the ratios in main, so the two
// uses have to stay the same text.
constexpr const char* kOurLookup = "dispatcher lookup (206 names)";
constexpr const char* kTheirLookup = "unordered_map<std::string> find (206 names)";
constexpr const char* kOurDecode = "input_pointer arguments, dispatcher decoding";
constexpr const char* kTheirDecode = "input_pointer arguments, nlohmann parse + at";

const char* const kPointerArgs = R"({"id":17,"x":1043.5,"y":377.25})";

void count_allocations(benchmark::State& state, std::uint64_t before) {
  // kAvgIterations divides by the iterations, and one iteration looks up the whole name list: 412
  // allocations in 2 iterations show as 206, a figure per pass and not per lookup.
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                     benchmark::Counter::kAvgIterations);
}

void our_lookup(benchmark::State& state) {
  const auto before = g_allocations.load();
  for (auto _ : state) {
    for (auto name : commands::rows::All::names) benchmark::DoNotOptimize(commands::find_command(name));
  }
  count_allocations(state, before);
}

void their_lookup(benchmark::State& state) {
  std::unordered_map<std::string, std::size_t> table;
  for (std::size_t i = 0; i < commands::kCommandCount; ++i) table.emplace(commands::rows::All::names[i], i);
  // Read after the table is filled, so its nodes and keys stay out of the count.
  const auto before = g_allocations.load();
  for (auto _ : state) {
    // Building the key string is part of the measured cost; it allocates when a name does not fit
    // the string's inline buffer.
    for (auto name : commands::rows::All::names) benchmark::DoNotOptimize(table.find(std::string(name)));
  }
  count_allocations(state, before);
}

void our_decode(benchmark::State& state) {
  commands::Invoke inv;
  inv.args = std::string(kPointerArgs);
  // Made once before the loop, so only the decoding is timed.
  inv.state = kestrune::app::state::AppState::create();
  using Row = commands::rows::input_pointer;
  for (auto _ : state) {
    Row::Values values;
    std::string error;
    const bool ok = commands::detail::decode_values<Row>(inv, values, error);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(values);
  }
}

void their_decode(benchmark::State& state) {
  const std::string text = kPointerArgs;
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    auto id = j.at("id").get<std::uint64_t>();
    auto x = j.at("x").get<double>();
    auto y = j.at("y").get<double>();
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
}

BENCHMARK(our_lookup)->Name(kOurLookup);
BENCHMARK(their_lookup)->Name(kTheirLookup);
BENCHMARK(our_decode)->Name(kOurDecode);
BENCHMARK(their_decode)->Name(kTheirDecode);

}  // namespace bench_dispatch

int main(int argc, char** argv) {
  using namespace bench_dispatch;
  return kestrune::bench::run_with_ratios(argc, argv,
                                          {
                                              {"command lookup vs unordered_map", kTheirLookup, kOurLookup, 1.0},
                                              {"input_pointer decoding vs parse + at", kTheirDecode, kOurDecode, 2.0},
                                          });
}

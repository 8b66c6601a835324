// XTest injection on a private 1280 × 720 Xvfb.
//
// Ours: pointer moves (absolute, alternating between two points) and key
// strokes (a press and a release of "A") through InputInjector and the XTest
// backend. Raw: the same events as plain XTestFakeMotionEvent /
// XTestFakeKeyEvent calls on a connection of their own, one flush per event:
// the yardstick. Target: ours at 80 % of the raw rate or better.
//
// Each run ends with a round trip, so the server's work is counted on both
// sides. The rounds alternate so a busy machine slows them alike; figures
// from a shared machine are indicative only.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench/support/reporters.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/input/injector.hpp"
#include "platform/input.hpp"

namespace {

using namespace kestrune;
namespace pi = kestrune::platform::input;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::uint32_t kKeyA = 30;
constexpr unsigned kKeycodeA = kKeyA + 8;
constexpr const char* kOursPointer = "InjectorPointerMove";
constexpr const char* kRawPointer = "RawXTestFakeMotionEvent";
constexpr const char* kOursKey = "InjectorKeyStroke";
constexpr const char* kRawKey = "RawXTestFakeKeyEvent";

struct Bench {
  std::unique_ptr<testing::Xvfb> server;
  std::unique_ptr<testing::XClient> raw;
  std::unique_ptr<pi::InputSystem> input;
  std::unique_ptr<core::input::InputInjector> injector;

  void settle_ours() { benchmark::DoNotOptimize(input->cursor_position()); }
  void settle_raw() { raw->sync(); }
};
Bench* g = nullptr;

void injector_pointer(benchmark::State& state) {
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    g->injector->send_pointer_absolute(flip ? 0.25 : 0.75, flip ? 0.25 : 0.75);
  }
  g->settle_ours();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void raw_pointer(benchmark::State& state) {
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    g->raw->fake_motion(flip ? kWidth / 4 : kWidth * 3 / 4, flip ? kHeight / 4 : kHeight * 3 / 4);
  }
  g->settle_raw();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void injector_key(benchmark::State& state) {
  for (auto _ : state) {
    g->injector->send_key(kKeyA, true);
    g->injector->send_key(kKeyA, false);
  }
  g->settle_ours();
  state.SetItemsProcessed(2 * static_cast<std::int64_t>(state.iterations()));
}

void raw_key(benchmark::State& state) {
  for (auto _ : state) {
    g->raw->fake_key(kKeycodeA, true);
    g->raw->fake_key(kKeycodeA, false);
  }
  g->settle_raw();
  state.SetItemsProcessed(2 * static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::printf("input_bench: skipped, %s\n", server.error().c_str());
    return 0;
  }
  Bench bench;
  g = &bench;
  bench.server = std::move(server).value();
  bench.raw = testing::XClient::connect(bench.server->display_name());
  if (!bench.raw || !bench.raw->has_xtest()) {
    std::printf("input_bench: skipped, the X server has no XTest extension\n");
    return 0;
  }
  bench.input = pi::x11_input(bench.server->display_name());
  bench.injector = std::make_unique<core::input::InputInjector>(*bench.input);
  bench.injector->set_target(core::input::MonitorTarget{0, 0, kWidth, kHeight, 0, 0, kWidth, kHeight});
  bench.settle_ours();

  const auto medians = kestrune::bench::run_alternating(argc, argv,
                                                        {{kOursPointer, injector_pointer},
                                                         {kRawPointer, raw_pointer},
                                                         {kOursKey, injector_key},
                                                         {kRawKey, raw_key}});
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours_pointer = median(kOursPointer);
  const double raw_pointer_ns = median(kRawPointer);
  const double ours_key = median(kOursKey);
  const double raw_key_ns = median(kRawKey);
  std::printf("\nXTest injection (medians; a shared machine, indicative only):\n");
  if (ours_pointer > 0 && raw_pointer_ns > 0) {
    std::printf("  pointer moves, injector %10.0f events/s\n", 1e9 / ours_pointer);
    std::printf("  pointer moves, raw      %10.0f events/s\n", 1e9 / raw_pointer_ns);
    std::printf("  ratio                   %10.2f of the raw rate (target >= 0.80)\n", raw_pointer_ns / ours_pointer);
  }
  if (ours_key > 0 && raw_key_ns > 0) {
    std::printf("  key strokes, injector   %10.0f events/s\n", 2e9 / ours_key);
    std::printf("  key strokes, raw        %10.0f events/s\n", 2e9 / raw_key_ns);
    std::printf("  ratio                   %10.2f of the raw rate (target >= 0.80)\n", raw_key_ns / ours_key);
  }
  return 0;
}

// Desktop duplication on a private 1920 × 1080 Xvfb.
//
// Source: one frame through the duplication source (a client draws a pixel
// before each and waits until it is drawn, so every acquisition has damage
// to take and an image to read). Raw: the same drawing, then XShmGetImage of
// the same region into a segment, nothing else: the yardstick. Target: the source at 90 % of the
// raw rate or better.
// Compose: the pointer (32 × 32, colour with partial alpha) composed into a
// copy of the frame, per frame.
//
// Composed: the same output with 8 top-level windows and one more window
// in the capture's exclusion list, so each frame is composed from the
// windows' pixmaps; beside it the plain duplication of the same desktop (a
// pixel drawn into the first window before each). Target: at least 0.25x the
// plain rate and at least 60 frames per second.
//
// The rounds alternate so a busy machine slows them alike; figures from a
// shared machine are indicative only.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/support/reporters.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-capture/dxgi/cursor_overlay.hpp"
#include "kestrune-capture/dxgi/dxgi_capture.hpp"

namespace {

using namespace kestrune;
namespace pc = kestrune::platform::capture;
using capture::dxgi::CursorOverlay;
using capture::dxgi::DxgiCapture;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kSource = "DuplicationSource";
constexpr const char* kRaw = "RawXShmGetImage";
constexpr const char* kCompose = "ComposePointer";
constexpr const char* kPlainWindows = "PlainWithWindows";
constexpr const char* kComposedWindows = "ComposedWithWindows";

struct Bench {
  std::unique_ptr<testing::Xvfb> server;
  std::unique_ptr<testing::XClient> client;
  std::unique_ptr<pc::DisplaySystem> system;
  std::unique_ptr<DxgiCapture> source;
  std::unique_ptr<testing::XClient::ShmReader> raw;
  std::uint32_t colour = 0;
  std::vector<unsigned long> windows;
  unsigned long left_out = 0;

  // Both loops draw the same pixel and wait until the server has drawn it.
  void touch() {
    client->fill_rect(kWidth / 2, kHeight / 2, 1, 1, ++colour & 0xFFFFFF);
    client->sync();
  }
};
Bench* g = nullptr;

void duplication_source(benchmark::State& state) {
  for (auto _ : state) {
    g->touch();
    const auto got = g->source->duplication->acquire_next_frame(std::chrono::milliseconds(1000));
    if (got.status != pc::AcquireStatus::Frame) {
      state.SkipWithError("the acquisition gave no frame");
      break;
    }
    benchmark::DoNotOptimize(g->source->desktop_image().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void raw_shm(benchmark::State& state) {
  for (auto _ : state) {
    g->touch();
    if (!g->raw->read()) {
      state.SkipWithError("XShmGetImage failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

// A pixel of the first window, drawn and waited for.
bool frame_after_window_touch() {
  g->client->fill_window(g->windows[0], 10, 10, 1, 1, ++g->colour & 0xFFFFFF);
  g->client->sync();
  return g->source->duplication->acquire_next_frame(std::chrono::milliseconds(1000)).status ==
         pc::AcquireStatus::Frame;
}

void windows_loop(benchmark::State& state) {
  for (auto _ : state) {
    if (!frame_after_window_touch()) {
      state.SkipWithError("the acquisition gave no frame");
      break;
    }
    benchmark::DoNotOptimize(g->source->desktop_image().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void plain_windows(benchmark::State& state) { windows_loop(state); }

void composed_windows(benchmark::State& state) {
  pc::exclude_from_capture(g->left_out);
  (void)frame_after_window_touch();  // the composition starts, outside the timing
  windows_loop(state);
  pc::include_in_capture(g->left_out);
  (void)frame_after_window_touch();
}

void compose_pointer(benchmark::State& state) {
  DxgiCapture& s = *g->source;
  for (auto _ : state) {
    if (!CursorOverlay::compose(s, pc::Rotation::Identity)) {
      state.SkipWithError("the pointer was not composed");
      break;
    }
    benchmark::DoNotOptimize(s.composition.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::printf("capture_bench: skipped, %s\n", server.error().c_str());
    return 0;
  }
  Bench bench;
  g = &bench;
  bench.server = std::move(server).value();
  bench.client = testing::XClient::connect(bench.server->display_name());
  bench.system = pc::x11_display_system(bench.server->display_name());
  capture::dxgi::CaptureDeps deps;
  deps.displays = bench.system.get();
  auto source = DxgiCapture::create(0, capture::make_cell(false), false, deps);
  bench.raw = bench.client ? bench.client->shm_reader(0, 0, kWidth, kHeight) : nullptr;
  if (!source || !bench.raw) {
    std::printf("capture_bench: skipped, %s\n",
                source ? "MIT-SHM is not available" : source.error().to_string().c_str());
    return 0;
  }
  bench.source = std::move(source).value();
  (void)bench.source->duplication->acquire_next_frame(std::chrono::milliseconds(0));
  // A 32 × 32 pointer of partial alpha in the middle of the image.
  auto& c = bench.source->cursor;
  c.colour = capture::dxgi::Bitmap{Bytes(32 * 32 * 4, 0x80), 32, 32};
  c.shape_width = 32;
  c.shape_height = 32;
  c.x = kWidth / 2;
  c.y = kHeight / 2;
  c.visible = true;

  // 8 windows of 600 × 400 over the screen, and a small one left out.
  for (int i = 0; i < 8; ++i) {
    const auto w = bench.client->create_window(100 + (i % 4) * 420, 100 + (i / 4) * 450, 600, 400,
                                               {.background = 0x204080u + static_cast<std::uint32_t>(i) * 0x101010u});
    if (w == 0) {
      std::printf("capture_bench: skipped, the test windows could not be made\n");
      return 0;
    }
    bench.windows.push_back(w);
  }
  bench.left_out = bench.client->create_window(kWidth - 200, kHeight - 200, 200, 200, {});
  bench.client->sync();

  const auto medians = kestrune::bench::run_alternating(
      argc, argv,
      {{kSource, duplication_source},
       {kRaw, raw_shm},
       {kCompose, compose_pointer},
       {kPlainWindows, plain_windows},
       {kComposedWindows, composed_windows}});
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median(kSource);
  const double raw = median(kRaw);
  const double compose = median(kCompose);
  const double plain_w = median(kPlainWindows);
  const double composed_w = median(kComposedWindows);
  std::printf("\n1920x1080 BGRA frames (medians; a shared machine, indicative only):\n");
  if (ours > 0) std::printf("  duplication source %8.1f frames/s (%.0f us each)\n", 1e9 / ours, ours / 1e3);
  if (raw > 0) std::printf("  raw XShmGetImage   %8.1f frames/s (%.0f us each)\n", 1e9 / raw, raw / 1e3);
  if (compose > 0) std::printf("  compose pointer    %8.0f us per frame\n", compose / 1e3);
  if (plain_w > 0) std::printf("  plain, 8 windows   %8.1f frames/s\n", 1e9 / plain_w);
  if (composed_w > 0) {
    std::printf("  composed, 8 windows %7.1f frames/s (target: at least 60)\n", 1e9 / composed_w);
    const double vs60 = 1e9 / composed_w / 60.0;
    std::printf("%scomposed capture, 8 windows, vs 60 frames/s: %.2fx as fast (target 1.00x) %s\n",
                kestrune::bench::kRatioPrefix, vs60, vs60 >= 1.0 ? "met" : "NOT met");
  }
  // At least 90 % of the raw rate.
  kestrune::bench::print_ratios({{"duplication source vs raw XShmGetImage", kRaw, kSource, 0.90},
                                 {"composed capture vs plain capture, 8 windows", kPlainWindows, kComposedWindows,
                                  0.25}},
                                medians);
  return 0;
}

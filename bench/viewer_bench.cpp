// The viewer's main loop on its access units: a 1080p60 H.264 clip (made by
// ffmpeg at start, 20 Mbit/s, no B pictures) through the loop's handling of
// each unit (MfDecoder::decode, Renderer::present_decoded and the
// statistics step) into a 1920 × 1080 child window on a private Xvfb with
// Mesa's OpenGL, side by side with the raw decode and raw present of the
// same units (plain libavcodec and plain OpenGL, the yardsticks of the
// decoding and presentation benchmarks). Each unit ends when its picture is
// in the window on both sides. Target: ours at 95 % of the raw rate or
// better.
//
// Then frame-to-screen: a feeding thread hands the units to the loop's
// queue one at a time, each once the previous one's picture is in the
// window and at most 60 a second, noting when each was pushed, which is
// when the receive thread has its last packet; the main thread runs the
// loop's own pass (take, skip to key, handle, idle sleep), and each
// picture's time from its push to being in the window is noted: p50 and
// p99, beside the loop's own decode time from its "vidsink-fps" lines.
// (Fed faster than it decodes, the loop only falls behind, and on a busy
// machine it does so now and then even at a pace it keeps on average: that
// backlog is no frame-to-screen time.)
//
// The rounds alternate so a busy machine slows them alike; figures from a
// shared machine are indicative only.
//
// For a profile (valgrind --tool=callgrind counts instructions the same on
// a busy machine): "--rounds=N" runs N rounds instead of 5, and
// "--no-frame-to-screen" leaves out the second part, so one run per side
// (--benchmark_filter=^LoopUnitHandling or ^RawDecodeAndPresent) and one
// with neither give each side's cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/raw_gl_present.hpp"
#include "bench/support/raw_libav_decode.hpp"
#include "bench/support/reporters.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/chrome/paint_overlay.hpp"
#include "kestrune-render/decode/picture_split.hpp"
#include "kestrune-render/stream/access_unit_queue.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "kestrune-render/win/key_wait.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "kestrune-render/win/unit_handling.hpp"
#include "kestrune-render/win/viewer_main.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace {

using namespace kestrune;
namespace win = kestrune::render::win;
using render::stream::VideoCodec;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;
constexpr std::uint32_t kTicksPerPicture = 1500;  // 90 kHz at 60 pictures/s
constexpr const char* kFolder = "/tmp/kestrune-viewer-bench";
constexpr const char* kOurs = "LoopUnitHandling";
constexpr const char* kRaw = "RawDecodeAndPresent";

struct Bench {
  std::unique_ptr<testing::Xvfb> server;
  ::Display* display = nullptr;
  ::Window parent = 0;
  ::Window child = 0;
  std::vector<Bytes> units;
  std::unique_ptr<win::Renderer> renderer;
  std::unique_ptr<win::UnitEnv> unit_env;
  bench::RawLibavDecode raw_decoder;
  bench::RawGlPresent raw_present;
  std::uint32_t ts = 0;
  std::int64_t pts = 0;
  std::vector<std::string> fps_lines;  // the loop's own statistics lines
};
Bench* g = nullptr;

std::vector<Bytes> make_units() {
  const std::string path = std::string(kFolder) + "/clip.h264";
  const std::string cmd = std::string("mkdir -p ") + kFolder +
                          " && ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "testsrc2=size=1920x1080:rate=60 -frames:v " +
                          std::to_string(kFrames) +
                          " -pix_fmt yuv420p -bf 0 -g 1000 -c:v libx264 -preset veryfast -tune zerolatency -b:v 20M "
                          "-f h264 " +
                          path;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string stream = s.str();
  std::vector<Bytes> out;
  for (ByteView p : render::decode::split_pictures(as_bytes(stream), VideoCodec::H264)) {
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

void loop_unit_handling(benchmark::State& state) {
  for (auto _ : state) {
    for (const Bytes& u : g->units) {
      win::handle_unit(*g->renderer, {u, g->ts, false}, *g->unit_env);
      g->ts += kTicksPerPicture;
      g->renderer->device->finish();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g->units.size()));
}

void raw_decode_and_present(benchmark::State& state) {
  for (auto _ : state) {
    for (const Bytes& u : g->units) {
      g->raw_decoder.decode(u, g->pts, [](const AVFrame& f) {
        g->raw_present.show({bench::RawPlane{f.data[0], f.linesize[0], f.width, f.height},
                             bench::RawPlane{f.data[1], f.linesize[1], f.width / 2, f.height / 2},
                             bench::RawPlane{f.data[2], f.linesize[2], f.width / 2, f.height / 2}});
      });
      g->pts += 166'666;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g->units.size()));
}

struct FrameToScreen {
  std::vector<double> us;   // per picture, push to window
  std::size_t skipped = 0;  // units the loop skipped after a drop (none when fed one at a time)
};

// Push to window, in microseconds, of each unit of the clip fed one at a
// time, each after the previous one's picture and at least `spacing` after
// its push.
FrameToScreen frame_to_screen(std::chrono::microseconds spacing) {
  platform::Clock& clock = platform::system_clock();
  render::stream::AccessUnitQueue queue;
  std::vector<platform::MonoTime> pushed(g->units.size());
  const std::uint32_t base = g->ts;
  std::atomic<bool> fed{false};
  std::atomic<std::size_t> done{0};  // units whose picture is in the window, or that gave none
  std::thread feeder([&] {
    for (std::size_t i = 0; i < g->units.size(); ++i) {
      while (done.load() < i) platform::sleep_until(clock.now() + std::chrono::microseconds(200));
      if (i > 0) platform::sleep_until(pushed[i - 1] + spacing);
      pushed[i] = clock.now();
      queue.push({g->units[i], base + static_cast<std::uint32_t>(i) * kTicksPerPicture, i == 0});
    }
    fed = true;
  });
  FrameToScreen out;
  win::KeyWait wait;
  for (;;) {
    const bool last = fed.load();
    auto taken = queue.take_all();
    if (taken.entries.empty()) {
      if (last) break;
      platform::sleep_until(clock.now() + win::kIdleSleep);
      continue;
    }
    const std::size_t skipped = win::skip_to_key(wait, taken, clock.now(), {});
    out.skipped += skipped;
    std::size_t handled = skipped;
    for (const auto& e : taken.entries) {
      ++handled;
      if (win::handle_unit(*g->renderer, e.unit, *g->unit_env) == 0) continue;
      g->renderer->device->finish();
      const std::size_t i = (e.unit.rtp_timestamp - base) / kTicksPerPicture;
      out.us.push_back(std::chrono::duration<double, std::micro>(clock.now() - pushed[i]).count());
    }
    done += handled;
  }
  feeder.join();
  g->ts = base + static_cast<std::uint32_t>(g->units.size()) * kTicksPerPicture;
  return out;
}

}  // namespace

// Takes this program's own options out of argv.
struct Options {
  int rounds = 5;
  bool frame_to_screen = true;
};
Options take_options(int& argc, char** argv) {
  Options o;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      o.rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (a == "--no-frame-to-screen") {
      o.frame_to_screen = false;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return o;
}

int main(int argc, char** argv) {
  const Options options = take_options(argc, argv);
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::fprintf(stderr, "viewer_bench: %s\n", server.error().c_str());
    return 1;
  }
  Bench bench;
  g = &bench;
  bench.server = std::move(*server);
  ::setenv("DISPLAY", bench.server->display_name().c_str(), 1);
  bench.units = make_units();
  if (bench.units.empty()) {
    std::fprintf(stderr, "viewer_bench: ffmpeg could not make the clip\n");
    return 1;
  }
  bench.display = XOpenDisplay(bench.server->display_name().c_str());
  if (bench.display == nullptr) return 1;
  const ::Window root = DefaultRootWindow(bench.display);
  bench.parent = XCreateSimpleWindow(bench.display, root, 0, 0, kWidth, kHeight, 0, 0, 0);
  bench.child = XCreateSimpleWindow(bench.display, bench.parent, 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(bench.display, bench.parent);
  XMapWindow(bench.display, bench.child);
  XSync(bench.display, False);

  win::RendererHooks hooks;
  hooks.diag = render::stream::stderr_sink();
  hooks.paint_overlay = [](win::Renderer& r) { render::chrome::paint_overlay(r); };
  win::RendererEnv env{platform::os_gpu(), platform::system_clock(), hooks};
  auto renderer = win::Renderer::create(env, bench.child, bench.parent, kWidth, kHeight, VideoCodec::H264);
  if (!renderer) {
    std::fprintf(stderr, "viewer_bench: renderer: %s\n", renderer.error().to_string().c_str());
    return 1;
  }
  bench.renderer = std::move(*renderer);
  bench.unit_env.reset(new win::UnitEnv{render::decode::process_device(), platform::system_clock(),
                                        [](std::string_view line) {
                                          if (line.starts_with(win::kVidsinkFps)) g->fps_lines.emplace_back(line);
                                        },
                                        render::stream::stderr_sink()});
  if (!bench.raw_decoder.open("h264")) {
    std::fprintf(stderr, "viewer_bench: the raw decoder could not be opened\n");
    return 1;
  }
  if (!bench.raw_present.open(bench.server->display_name(), bench.child, kWidth, kHeight)) {
    std::fprintf(stderr, "viewer_bench: the raw OpenGL context could not be made\n");
    return 1;
  }

  const auto medians = kestrune::bench::run_alternating(
      argc, argv, {{kOurs, loop_unit_handling}, {kRaw, raw_decode_and_present}}, options.rounds, 0.5);
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median(kOurs);
  const double raw = median(kRaw);
  const double n = static_cast<double>(bench.units.size());
  std::printf("\n%zu 1080p60 H.264 units into a 1920x1080 window (medians; a shared machine, indicative only):\n",
              bench.units.size());
  if (ours > 0) std::printf("  loop's handling  %7.1f pictures/s (%.2f ms each)\n", n / ours * 1e9, ours / n / 1e6);
  if (raw > 0) std::printf("  raw decode+show  %7.1f pictures/s (%.2f ms each)\n", n / raw * 1e9, raw / n / 1e6);
  kestrune::bench::print_ratios({{"viewer loop vs raw decode and present", kRaw, kOurs, 0.95}}, medians);

  if (!options.frame_to_screen) {
    bench.renderer.reset();
    return 0;
  }
  bench.fps_lines.clear();
  FrameToScreen f2s = frame_to_screen(std::chrono::microseconds(16'667));
  std::vector<double>& lat = f2s.us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
  // The loop's own decode time: the mean of its statistics lines' last field.
  double decode_ms = 0;
  for (const std::string& l : bench.fps_lines) decode_ms += std::atof(l.substr(l.rfind(' ') + 1).c_str());
  if (!bench.fps_lines.empty()) decode_ms /= static_cast<double>(bench.fps_lines.size());
  if (!lat.empty()) {
    std::printf("  frame-to-screen (push of the unit to its picture in the window, fed one at a time, at most "
                "60/s): p50 %.2f ms, p99 %.2f ms over %zu of %zu pictures (%zu skipped); decode %.2f ms per unit\n",
                pct(0.50) / 1e3, pct(0.99) / 1e3, lat.size(), bench.units.size(), f2s.skipped, decode_ms);
  }
  bench.renderer.reset();
  return 0;
}

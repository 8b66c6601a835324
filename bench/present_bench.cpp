// Showing decoded 1080p pictures in a 1920 × 1080 child window on a private
// Xvfb with Mesa's OpenGL.
//
// Ours: Renderer::present_decoded of two yuv420p pictures in turn (so every
// one uploads its planes). Raw: the same three plane uploads from the same
// pictures, one draw through a BT.601 shader and a swap, in plain OpenGL
// calls on a context of its own on the same window: the yardstick. Each
// iteration ends when the picture is in the window (glFinish and a round
// trip to the server) on both sides. Target: ours at 90 % of the raw rate or
// better.
//
// With the overlay: the same presents with the overlay step drawing a toast
// and the stopped panel over every picture. Target: at most 10 % slower than
// without. Then a steady overlay is run for a while with every heap
// allocation counted (ours through operator new, the toolkit's through its
// allocator hooks) and every GPU buffer and texture made: target none.
//
// The rounds alternate so a busy machine slows them alike; figures from a
// shared machine are indicative only.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "bench/support/raw_gl_present.hpp"
#include "bench/support/reporters.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/chrome/paint_overlay.hpp"
#include "kestrune-render/tests/support/pictures.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "platform/clock.hpp"
#include "platform/sim/clock.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

void* counted_toolkit_alloc(std::size_t n, void*) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void counted_toolkit_free(void* p, void*) { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kestrune;
namespace win = kestrune::render::win;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kOurs = "PresentDecoded";
constexpr const char* kRaw = "RawOpenGL";
constexpr const char* kWithOverlay = "PresentDecodedWithOverlay";
constexpr int kSteadyFrames = 300;

struct Bench {
  std::unique_ptr<testing::Xvfb> server;
  ::Display* display = nullptr;
  ::Window child = 0;
  std::unique_ptr<win::Renderer> renderer;
  bench::RawGlPresent raw;
  std::array<platform::DecodedPicture, 2> pictures;
  std::size_t next = 0;
  // The overlay's sources: a toast that never runs out on a clock that stays.
  platform::sim::ManualClock clock;
  render::chrome::MessageSlot messages{clock};
  render::side_cursor::SideCursorState cursor;
  bool overlay = false;
};
Bench* g = nullptr;

void present_decoded(benchmark::State& state) {
  for (auto _ : state) {
    if (!g->renderer->present_decoded(g->pictures[g->next++ & 1])) {
      state.SkipWithError("the picture was not presented");
      break;
    }
    g->renderer->device->finish();
  }
  state.SetItemsProcessed(state.iterations());
}

void present_with_overlay(benchmark::State& state) {
  g->overlay = true;
  win::set_stream_stalled(true);
  for (auto _ : state) {
    if (!g->renderer->present_decoded(g->pictures[g->next++ & 1])) {
      state.SkipWithError("the picture was not presented");
      break;
    }
    g->renderer->device->finish();
  }
  win::set_stream_stalled(false);
  g->overlay = false;
  state.SetItemsProcessed(state.iterations());
}

std::array<bench::RawPlane, 3> planes_of(const platform::DecodedPicture& p) {
  std::array<bench::RawPlane, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    const platform::PicturePlane& plane = p.planes[i];
    out[i] = {plane.data, static_cast<int>(plane.stride), plane.width, plane.height};
  }
  return out;
}

void raw_opengl(benchmark::State& state) {
  for (auto _ : state) g->raw.show(planes_of(g->pictures[g->next++ & 1]));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  ImGui::SetAllocatorFunctions(counted_toolkit_alloc, counted_toolkit_free);
  auto server = testing::Xvfb::start({.width = kWidth, .height = kHeight});
  if (!server) {
    std::fprintf(stderr, "present_bench: %s\n", server.error().c_str());
    return 1;
  }
  Bench bench;
  g = &bench;
  bench.server = std::move(*server);
  ::setenv("DISPLAY", bench.server->display_name().c_str(), 1);
  bench.display = XOpenDisplay(bench.server->display_name().c_str());
  if (bench.display == nullptr) return 1;
  const ::Window root = DefaultRootWindow(bench.display);
  const ::Window parent = XCreateSimpleWindow(bench.display, root, 0, 0, kWidth, kHeight, 0, 0, 0);
  bench.child = XCreateSimpleWindow(bench.display, parent, 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(bench.display, parent);
  XMapWindow(bench.display, bench.child);
  XSync(bench.display, False);

  win::RendererHooks hooks;
  hooks.paint_overlay = [](win::Renderer& r) {
    if (g->overlay) render::chrome::paint_overlay(r, g->messages, g->cursor);
  };
  bench.messages.show_toast("Copied to the clipboard");
  win::RendererEnv env{platform::os_gpu(), platform::system_clock(), hooks};
  auto renderer = win::Renderer::create(env, bench.child, parent, kWidth, kHeight, render::stream::VideoCodec::H264);
  if (!renderer) {
    std::fprintf(stderr, "present_bench: renderer: %s\n", renderer.error().to_string().c_str());
    return 1;
  }
  bench.renderer = std::move(*renderer);
  if (!bench.raw.open(bench.server->display_name(), bench.child, kWidth, kHeight)) {
    std::fprintf(stderr, "present_bench: the raw OpenGL context could not be made\n");
    return 1;
  }
  using testing::Rgb;
  bench.pictures[0] = testing::make_picture(platform::PixelFormat::Yuv420p, kWidth, kHeight, [](int x, int y) {
    return Rgb{x & 0xFF, y & 0xFF, (x + y) & 0xFF};
  });
  bench.pictures[1] = testing::make_picture(platform::PixelFormat::Yuv420p, kWidth, kHeight, [](int x, int y) {
    return Rgb{y & 0xFF, (x * 3) & 0xFF, 200};
  });

  const auto medians = kestrune::bench::run_alternating(
      argc, argv, {{kOurs, present_decoded}, {kRaw, raw_opengl}, {kWithOverlay, present_with_overlay}});
  auto median = [&](const char* name) {
    auto it = medians.find(name);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double ours = median(kOurs);
  const double raw = median(kRaw);
  std::printf("\n1920x1080 yuv420p pictures into a 1920x1080 window (medians; a shared machine, indicative only):\n");
  if (ours > 0) std::printf("  present_decoded %8.1f pictures/s (%.0f us each)\n", 1e9 / ours, ours / 1e3);
  if (raw > 0) std::printf("  raw OpenGL      %8.1f pictures/s (%.0f us each)\n", 1e9 / raw, raw / 1e3);
  if (ours > 0 && raw > 0) {
    std::printf("  ratio           %8.1f %% of the raw rate (target >= 90 %%)\n", 100.0 * raw / ours);
  }
  const double overlay = median(kWithOverlay);
  if (overlay > 0) std::printf("  with overlay    %8.1f pictures/s (%.0f us each)\n", 1e9 / overlay, overlay / 1e3);
  if (ours > 0 && overlay > 0) {
    std::printf("  overlay adds    %8.1f %% to a present (target <= 10 %%)\n", 100.0 * (overlay - ours) / ours);
  }

  // A steady overlay: after the passes that build what it needs, the
  // overlay step alone allocates nothing, on the heap or on the GPU.
  win::set_stream_stalled(true);
  for (int i = 0; i < 3; ++i) render::chrome::paint_overlay(*bench.renderer, bench.messages, bench.cursor);
  bench.renderer->device->finish();
  const auto gpu_before = bench.renderer->device->counters();
  const std::uint64_t heap_before = g_allocations.load();
  for (int i = 0; i < kSteadyFrames; ++i) {
    render::chrome::paint_overlay(*bench.renderer, bench.messages, bench.cursor);
    bench.renderer->device->finish();
  }
  const std::uint64_t heap = g_allocations.load() - heap_before;
  const auto gpu_after = bench.renderer->device->counters();
  win::set_stream_stalled(false);
  std::printf("  steady overlay  %d passes: %llu heap allocations, %llu GPU buffers, %llu GPU textures made "
              "(target 0)\n",
              kSteadyFrames, static_cast<unsigned long long>(heap),
              static_cast<unsigned long long>(gpu_after.buffers_created - gpu_before.buffers_created),
              static_cast<unsigned long long>(gpu_after.textures_created - gpu_before.textures_created));
  bench.renderer.reset();
  return 0;
}

// The main loop's handling of access units against a scripted decoder
// catalogue and the simulated GPU: the decoder policy, its lines, and the
// frame statistics on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "kestrune-render/win/placement.hpp"
#include "kestrune-render/win/unit_handling.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/decoder.hpp"
#include "platform/sim/present.hpp"

namespace kestrune::render::win {
namespace {

using namespace std::chrono_literals;
using platform::VideoSubtype;
using platform::sim::ScriptedDecoder;

// Only the difference between the two handles matters; the simulated GPU opens no real window.
constexpr NativeWindow kChild = 0x400001;
constexpr NativeWindow kParent = 0x400000;

// gpu, clock, decoders and device must stay above env and units, which are built from them.
// Renderer and unit handling write into the same two lists, so a test sees the order of their
// lines across both.
struct Rig {
  platform::sim::SimGpu gpu;
  platform::sim::ManualClock clock;
  platform::sim::ScriptedDecoders decoders;
  decode::DecodeDevice device{decoders};
  std::vector<std::string> status;
  std::vector<std::string> diag;
  // The third hook is left empty, so presenting has to work without an overlay step.
  RendererEnv env{gpu, clock, RendererHooks{[this](std::string_view l) { status.emplace_back(l); },
                                            [this](std::string_view l) { diag.emplace_back(l); }, {}}};
  UnitEnv units{device, clock, [this](std::string_view l) { status.emplace_back(l); },
                [this](std::string_view l) { diag.emplace_back(l); }};

  std::unique_ptr<Renderer> make() {
    auto r = Renderer::create(env, kChild, kParent, 1280, 720, VideoCodec::H264);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : nullptr;
  }
  // The scripted decoder decides what comes out, so the payload's bytes do not matter; its length
  // does, because it feeds the byte count.
  static stream::AccessUnit unit(std::size_t bytes = 100) { return {Bytes(bytes, 0x41), 9000, true}; }
  // The clock does not move here. However many units are fed, they fall in one instant, so the
  // statistics window cannot close and reset the counters a test is about to check.
  void feed(Renderer& r, int count, std::size_t bytes = 100) {
    for (int i = 0; i < count; ++i) handle_unit(r, unit(bytes), units);
  }
};

TEST(UnitHandling, TheFirstUnitBuildsTheDecoderAndShowsItsPicture) {
  Rig rig;
  rig.decoders.add(VideoSubtype::H264, {.name = "sw", .width = 640, .height = 360});
  auto r = rig.make();
  rig.feed(*r, 3);
  // The decoder line comes first because the picture size is known only once the decoder has given
  // a picture.
  EXPECT_EQ(rig.status, (std::vector<std::string>{std::string(kVidsinkDec), "vidsink-dims 640x360"}));
  EXPECT_TRUE(rig.diag.empty());
  EXPECT_EQ(r->units_fed, 3u);
  EXPECT_EQ(r->frames_out, 3u);
  EXPECT_EQ(r->frames_presented, 3u);
  EXPECT_EQ(r->bytes_fed, 300u);
  EXPECT_EQ(r->decode_count, 3u);
  // Three units but one start: the decoder is kept in the renderer between units.
  ASSERT_EQ(rig.decoders.starts().size(), 1u);
  // The decoder is started with the fixed constants, and the 640x360 in the status line comes from
  // the picture it gives.
  EXPECT_EQ(rig.decoders.starts()[0].width, kDecoderWidth);
  EXPECT_EQ(rig.decoders.starts()[0].height, kDecoderHeight);
  EXPECT_EQ(rig.decoders.starts()[0].fps, kDecoderFps);
  EXPECT_EQ(rig.gpu.count(platform::sim::GpuCall::Present), 3u);
}

TEST(UnitHandling, ADecoderThatCannotBeBuiltDropsEveryUnitWithItsLine) {
  Rig rig;  // nothing for H.264
  auto r = rig.make();
  rig.feed(*r, 3);
  ASSERT_EQ(rig.diag.size(), 3u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // catalogue's own error text open.
  for (const auto& l : rig.diag) EXPECT_EQ(l.rfind("kestrune-render(win): decoder init failed: ", 0), 0u) << l;
  EXPECT_TRUE(rig.status.empty());
  // A unit that no decoder took is not counted as fed, in number or in bytes.
  EXPECT_EQ(r->units_fed, 0u);
  EXPECT_EQ(r->bytes_fed, 0u);
  EXPECT_FALSE(r->decoder.has_value());
  // A decoder that appears later is built by the next unit.
  rig.decoders.add(VideoSubtype::H264, {.name = "sw"});
  // Building is tried again on each unit while the slot is empty, so no restart is needed once a
  // decoder turns up.
  rig.feed(*r, 1);
  EXPECT_EQ(rig.status.front(), kVidsinkDec);
}

TEST(UnitHandling, ZeroOutputRebuildsOnceSynchronousPerRenderer) {
  Rig rig;
  // The asynchronous entry comes first and is the one built at the start. Neither entry gives
  // pictures, so the replacement is as silent as the original and could tempt the code into a
  // second rebuild.
  rig.decoders.add(VideoSubtype::H264, {.name = "async", .async = true, .pictures_per_unit = 0});
  rig.decoders.add(VideoSubtype::H264, {.name = "sync", .pictures_per_unit = 0});
  const std::string consumed =
      stream::diag_line(std::string(kDecoderConsumed) + "120" + std::string(kZeroOutputRebuild));
  // The second round shows that the one attempt is remembered in the renderer: a new renderer gets
  // its own.
  for (int renderer = 0; renderer < 2; ++renderer) {
    rig.diag.clear();
    rig.status.clear();
    auto r = rig.make();
    rig.feed(*r, 120);
    EXPECT_TRUE(rig.diag.empty()) << "not before the 121st unit";
    rig.feed(*r, 300);
    EXPECT_EQ(rig.diag, std::vector<std::string>{consumed}) << "renderer " << renderer;
    EXPECT_EQ(rig.status, std::vector<std::string>{std::string(kVidsinkDec)}) << "no line for the sync rebuild";
    EXPECT_TRUE(r->sync_only_tried);
    // 420 units in all. The 121st triggers the rebuild and goes to the new decoder, so units 121
    // to 420 are counted: 300.
    EXPECT_EQ(r->units_fed, 300u) << "counted afresh for the new decoder";
    EXPECT_EQ(r->decoder->decoder_name(), "sync");
  }
}

TEST(UnitHandling, AFailedSyncRebuildKeepsTheOldDecoderAndIsNotTriedAgain) {
  Rig rig;
  // There is no synchronous entry, so the rebuild finds nothing to use.
  rig.decoders.add(VideoSubtype::H264, {.name = "async", .async = true, .pictures_per_unit = 0});
  auto r = rig.make();
  rig.feed(*r, 400);
  // One line for the attempt and one for its failure. The remaining units add none, because the
  // attempt is marked as made even when it fails.
  ASSERT_EQ(rig.diag.size(), 2u);
  EXPECT_EQ(rig.diag[0], stream::diag_line(std::string(kDecoderConsumed) + "120" + std::string(kZeroOutputRebuild)));
  EXPECT_EQ(rig.diag[1].rfind("kestrune-render(win): " + std::string(kSyncOnlyRebuildFailed), 0), 0u) << rig.diag[1];
  EXPECT_EQ(r->decoder->decoder_name(), "async");
  // The count is not restarted, since the same decoder goes on receiving units.
  EXPECT_EQ(r->units_fed, 400u);
}

TEST(UnitHandling, ADecodeErrorCostsOnlyItsUnitAndTheCountSaturates) {
  Rig rig;
  // Only send 1 fails, so the units around it show that the decoder stays in use after an error.
  rig.decoders.add(VideoSubtype::H264, {.name = "sw", .failing_sends = {1}});
  auto r = rig.make();
  rig.feed(*r, 3);
  EXPECT_EQ(rig.diag, std::vector<std::string>{stream::diag_line(std::string(kDecodeError) +
                                                                 "scripted failure (0x80004005)")});
  EXPECT_EQ(r->frames_out, 2u);
  EXPECT_EQ(r->decode_count, 2u);
  // The failing unit counts as fed, but not as decoded.
  EXPECT_EQ(r->units_fed, 3u);
  // Two below the limit's wrap point: without saturation, three more units would take the count
  // round to 1.
  r->units_fed = std::numeric_limits<std::uint32_t>::max() - 1;
  rig.feed(*r, 3);
  EXPECT_EQ(r->units_fed, std::numeric_limits<std::uint32_t>::max());
}

// A sender whose every unit fails: its lines pass the limit and a summary
// says how many were held back; the last one is the stall reason.
TEST(UnitHandling, EveryUnitFailingIsSaidAtMostTwentyTimesASecond) {
  Rig rig;
  ScriptedDecoder broken{.name = "sw"};
  // More entries than the 4000 units fed below, so no unit succeeds by running off the end of the
  // script.
  for (std::size_t i = 0; i < 5000; ++i) broken.failing_sends.insert(i);
  rig.decoders.add(VideoSubtype::H264, broken);
  auto r = rig.make();
  const std::string error = stream::diag_line(std::string(kDecodeError) + "scripted failure (0x80004005)");
  // All 2000 errors of the first batch fall in one window. kDiagBurst of them are written and the
  // rest are held back, which is the number the summary must give.
  const std::string summary = stream::suppressed_line(kDecodeError, 2000 - stream::kDiagBurst);
  const auto count = [&](const std::string& line) { return std::count(rig.diag.begin(), rig.diag.end(), line); };
  rig.feed(*r, 2000);
  // Besides the errors, only the zero-output rebuild line (once).
  EXPECT_EQ(count(error), static_cast<long>(stream::kDiagBurst));
  // Leaves room for the few lines that are not decode errors, such as the one for the rebuild.
  EXPECT_LE(rig.diag.size(), stream::kDiagBurst + 2);
  std::string reason;
  stall_reason_into(reason);
  // The stall reason is the bare text without the diagnostic prefix, and it is set even while the
  // line itself is being held back.
  EXPECT_EQ(reason, std::string(kDecodeError) + "scripted failure (0x80004005)");
  const std::size_t before = rig.diag.size();
  // A whole window must pass before the limit opens again.
  rig.clock.advance(stream::kDiagWindow);
  rig.feed(*r, 2000);
  ASSERT_GT(rig.diag.size(), before);
  // The summary is the first line of the new window, ahead of the new errors, so the log reads in
  // order.
  EXPECT_EQ(rig.diag[before], summary);
  EXPECT_EQ(count(error), static_cast<long>(2 * stream::kDiagBurst));
  // The second batch is held back too, but its summary waits for a window that never opens in this
  // test.
  EXPECT_EQ(count(summary), 1);
  // The reason is process state and would otherwise still be there for later tests.
  set_stall_reason({});
}

TEST(UnitHandling, StatisticsLineOnceTheWindowHasLastedASecond) {
  Rig rig;
  rig.decoders.add(VideoSubtype::H264, {.name = "sw", .width = 1920, .height = 1080});
  auto r = rig.make();
  // Ten units of 12,500 bytes, 100 ms apart: 10 pictures/s, 1.0 Mbit/s.
  for (int i = 0; i < 10; ++i) {
    // Moving the clock before each unit puts the tenth at exactly 1000 ms after creation, so a
    // window of just one second already closes.
    rig.clock.advance(100ms);
    handle_unit(*r, Rig::unit(12'500), rig.units);
  }
  ASSERT_EQ(rig.status.size(), 3u);
  // 10 x 12,500 x 8 = 1,000,000 bits in one second gives 1.0. The last field is 0.0 because the
  // clock stands still while a unit is handled.
  EXPECT_EQ(rig.status[2], "vidsink-fps 10 1920x1080 1.0 0.0");
  EXPECT_EQ(r->frames_presented, 0u);
  EXPECT_EQ(r->bytes_fed, 0u);
  EXPECT_EQ(r->decode_count, 0u);
  EXPECT_EQ(r->stats_start, rig.clock.now());
  rig.clock.advance(900ms);
  handle_unit(*r, Rig::unit(), rig.units);
  // 900 ms after the reset is short of a second; a window still measured from the old start would
  // have written a fourth line.
  EXPECT_EQ(rig.status.size(), 3u) << "a new window";
}

TEST(StatusLines, FpsLineFields) {
  // The rate is rounded to a whole number, 59.6 to 60, and the other two to one decimal, 3.26 to
  // 3.3.
  EXPECT_EQ(vidsink_fps_line(59.6f, 1920, 1080, 8.04f, 3.26f), "vidsink-fps 60 1920x1080 8.0 3.3");
  EXPECT_EQ(vidsink_fps_line(0.4f, 1, 1, 0.0f, 0.0f), "vidsink-fps 0 1x1 0.0 0.0");
  EXPECT_EQ(vidsink_fps_line(30.0f, 1280, 720, 12.34f, 0.04f), "vidsink-fps 30 1280x720 12.3 0.0");
}

TEST(Placement, FromTheViewRectangleOrTheParent) {
  struct Case {
    std::optional<ViewRect> view;
    std::optional<PixelSize> parent;
    Placement want;
  };
  // A view rectangle wins over the parent. Without one, the parent's size is used at the origin
  // and raised to at least 1x1. A view with a side of zero or less is hidden instead of being
  // raised to 1.
  const std::vector<Case> cases = {
      {std::nullopt, PixelSize{1280, 720}, {{0, 0}, {1280, 720}}},
      {std::nullopt, PixelSize{0, 0}, {{0, 0}, {1, 1}}},
      {std::nullopt, std::nullopt, {{0, 0}, {1, 1}}},
      {ViewRect{10, 20, 640, 360}, PixelSize{1280, 720}, {{10, 20}, {640, 360}}},
      {ViewRect{-5, -6, 1, 1}, std::nullopt, {{-5, -6}, {1, 1}}},
      {ViewRect{10, 20, 0, 100}, PixelSize{1280, 720}, kHiddenPlacement},
      {ViewRect{10, 20, 100, -3}, PixelSize{1280, 720}, kHiddenPlacement},
      // Past X's 16-bit geometry: clamped, never wrapped.
      {ViewRect{70000, -70000, 640, 360}, std::nullopt, {{32767, -32768}, {640, 360}}},
      {ViewRect{0, 0, 70000, 2147483647}, std::nullopt, {{0, 0}, {65535, 65535}}},
      {ViewRect{-32768, 32767, 65535, 1}, std::nullopt, {{-32768, 32767}, {65535, 1}}},
      {std::nullopt, PixelSize{100000, 720}, {{0, 0}, {65535, 720}}},
  };
  for (const Case& c : cases) {
    const Placement got = placement_for(c.view, c.parent);
    EXPECT_EQ(got, c.want) << got.pos.x << "," << got.pos.y << " " << got.size.width << "x" << got.size.height;
  }
  // Each side is raised by itself: -4 becomes 1 and 5 stays.
  EXPECT_EQ(at_least_one(-4, 5), (PixelSize{1, 5}));
}

// A size the swap chain refuses is asked for once, not on every pass, until
// the wanted rectangle changes; a move is still followed.
TEST(Placement, ARefusedSizeIsNotRetriedUntilTheRectangleChanges) {
  Rig rig;
  auto r = rig.make();
  const Placement start{{0, 0}, {1280, 720}};
  // Holds the placement last asked for, which after a refusal is not the size the renderer has.
  Placement placed = start;
  std::size_t resizes = 0;
  auto pass = [&](const ViewRect& view) {
    const Placement want = placement_for(view, std::nullopt);
    if (!placement_changed(want, placed, *r)) return;
    // Stored before the outcome of resize is known; otherwise a refused size would look new on the
    // next pass and be asked for again.
    placed = want;
    r->resize(want.pos.x, want.pos.y, want.size.width, want.size.height);
    ++resizes;
  };
  rig.gpu.fail_always(platform::sim::GpuCall::ResizeBuffers, {platform::kGpuInvalidArgCode, "too large"});
  // 20000 is within the limits of placement_for, so the refusal comes from the swap chain. The
  // first pass asks, and the other 49 find the same placement.
  for (int i = 0; i < 50; ++i) pass({0, 0, 20000, 20000});
  EXPECT_EQ(resizes, 1u);
  EXPECT_EQ(r->window_size, (PixelSize{1280, 720})) << "the old size is kept";
  EXPECT_EQ(r->refused_size, (PixelSize{20000, 20000}));
  EXPECT_NE(r->back_buffer_view, nullptr) << "drawing goes on at the old size";
  pass({5, 5, 20000, 20000});
  EXPECT_EQ(resizes, 2u) << "a move is placed again";
  for (int i = 0; i < 10; ++i) pass({5, 5, 20000, 20000});
  EXPECT_EQ(resizes, 2u);
  // Back to a size the chain has: the window follows, though the renderer already has it.
  pass({5, 5, 1280, 720});
  // The size is compared with the refused 20000x20000 still in placed, so this counts as a change
  // although the chain never left 1280x720.
  EXPECT_EQ(resizes, 3u);
  rig.gpu.clear_failures();
  pass({5, 5, 800, 600});
  EXPECT_EQ(r->window_size, (PixelSize{800, 600}));
  // A size that is accepted clears the record of the refused one.
  EXPECT_FALSE(r->refused_size.has_value());
}

}  // namespace
}  // namespace kestrune::render::win

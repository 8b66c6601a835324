// The renderer against the simulated GPU: building it, the three ways a
// frame reaches the window, resizing, the present step's stall rule and
// redraw gate on a manual clock, and the rebuild after a lost device.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrune-render/decode/mf_decoder.hpp"
#include "kestrune-render/win/device_loss.hpp"
#include "kestrune-render/win/present_step.hpp"
#include "kestrune-render/win/renderer.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/decoder.hpp"
#include "platform/sim/present.hpp"
#include "support/pictures.hpp"

namespace kestrune::render::win {
namespace {

using namespace std::chrono_literals;
using platform::GpuError;
using platform::sim::GpuCall;
using platform::sim::GpuEvent;
using platform::sim::SimGpu;
using testing::Rgb;
using testing::solid_picture;

// A refusal that is not a device removal. Its text and code come back in the diagnostic lines, so
// the expected strings below contain "scripted refusal (0x887A0001)".
const GpuError kRefused{0x887A0001, "scripted refusal"};
// Carries the platform's own device-removed code and is what the tests hand to lose_devices; the
// rebuild tests depend on it being told apart from kRefused.
const GpuError kRemoved{platform::kGpuDeviceRemovedCode, "scripted removal"};
// The handles only need to be distinct from each other, since the tests do no more than pass them
// through and compare them.
constexpr NativeWindow kChild = 0x400001;
constexpr NativeWindow kParent = 0x400000;

// Sleeps by moving the manual clock; notes each pause.
class ClockSleeper final : public platform::Sleeper {
 public:
  explicit ClockSleeper(platform::sim::ManualClock& clock) : clock_(clock) {}
  // The pause is noted before the clock moves; afterwards deadline minus now would be zero. No
  // real time passes, so a rebuild with several pauses still runs at once.
  void sleep_until(platform::MonoTime deadline) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.now()));
    clock_.advance(deadline - clock_.now());
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  platform::sim::ManualClock& clock_;
};

// Member order matters: start reads clock, and env is built from gpu and clock, so both must be
// declared above them. The hooks capture this, so a copied or moved Rig would go on writing into
// the old object's lists.
struct Rig {
  SimGpu gpu;
  platform::sim::ManualClock clock;
  std::vector<std::string> status;
  std::vector<std::string> diag;
  // Diagnostic lines with the time they were written, from the rig's start.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> timed_diag;
  // Counts runs of the third hook. A frame that is dropped before it is presented must leave this
  // number alone.
  int overlay_steps = 0;
  // Origin for timed_diag. A test may set it again to measure from a later moment, as the retry
  // test does after its first rebuild.
  platform::MonoTime start = clock.now();
  RendererEnv env{gpu, clock,
                  RendererHooks{
                      [this](std::string_view l) { status.emplace_back(l); },
                      [this](std::string_view l) {
                        diag.emplace_back(l);
                        timed_diag.emplace_back(
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start), l);
                      },
                      [this](Renderer&) { ++overlay_steps; },
                  }};

  // A failed creation is recorded as a test failure and gives null instead of reading the value of
  // an error result. Callers that go on to use the pointer rely on creation having worked.
  std::unique_ptr<Renderer> make(std::uint32_t w = 1000, std::uint32_t h = 1000) {
    auto r = Renderer::create(env, kChild, kParent, w, h, VideoCodec::H264);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Reduces the recorded events to their kinds, so that a test can compare the exact order of
  // calls without spelling out colours or viewports.
  std::vector<GpuCall> calls() const {
    std::vector<GpuCall> out;
    for (const GpuEvent& e : gpu.events()) out.push_back(e.call);
    return out;
  }
};

// A decoder from a scripted catalogue, for the renderer's decoder slot.
struct DecoderRig {
  // Declared before device, which is built from it; swapping the two would hand the device an
  // object that is not constructed yet.
  platform::sim::ScriptedDecoders system;
  decode::DecodeDevice device{system};
  DecoderRig() { system.add(platform::VideoSubtype::H264, {.name = "sw"}); }
  // The result is dereferenced unchecked. That holds because the constructor has already put an
  // H.264 entry in the catalogue.
  decode::MfDecoder make() { return std::move(*decode::MfDecoder::create(device, VideoCodec::H264, 1920, 1080, 60, true)); }
};

// The scale mode and the stalled flag are set through free functions, not through a renderer, so
// they outlive each test's rig. Tests that change either one use this fixture, and the next test
// starts from Fit and not stalled.
class ScaleModeReset : public ::testing::Test {
 protected:
  void TearDown() override {
    set_scale_mode(ScaleMode::Fit);
    set_stream_stalled(false);
  }
};

TEST(RendererCreate, FieldsOfANewRenderer) {
  Rig rig;
  auto r = rig.make(1280, 720);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->window_size, (PixelSize{1280, 720}));
  EXPECT_EQ(r->window_pos, (WindowPos{0, 0}));
  EXPECT_EQ(r->video_size, (PixelSize{0, 0}));
  EXPECT_EQ(r->child_window, kChild);
  EXPECT_EQ(r->parent_window, kParent);
  // Exact equality works because the manual clock stands still unless a test advances it.
  EXPECT_EQ(r->stats_start, rig.clock.now());
  EXPECT_FALSE(r->decoder.has_value());
  EXPECT_FALSE(r->presenter.has_value());
  EXPECT_FALSE(r->current_frame.has_value());
  EXPECT_TRUE(r->painter.has_value());
  EXPECT_NE(r->back_buffer_view, nullptr);
  ASSERT_NE(r->overlay, nullptr);
  EXPECT_EQ(r->overlay->pixels_per_point, 1.25f);
  EXPECT_EQ(r->side_cursor.seen_generation, 0u);
  EXPECT_FALSE(r->is_device_lost());
}

TEST(RendererCreate, FailuresOfTheDeviceChainAndViewAreErrors) {
  // The steps are the successive links needed for a renderer. Failing each in turn shows that the
  // links built before it are released as well, whichever one breaks.
  for (GpuCall step : {GpuCall::CreateDevice, GpuCall::CreateSwapChain, GpuCall::BackBuffer,
                       GpuCall::CreateRenderTargetView}) {
    // A new rig for each step, so that the live counts below start from zero and no scripted
    // failure carries over.
    Rig rig;
    rig.gpu.fail(step, kRefused);
    auto r = Renderer::create(rig.env, kChild, kParent, 800, 600, VideoCodec::Hevc);
    ASSERT_FALSE(r.ok()) << static_cast<int>(step);
    EXPECT_EQ(r.error(), kRefused);
    EXPECT_EQ(rig.gpu.live_devices(), 0u) << "what was built is released";
    EXPECT_EQ(rig.gpu.live_buffers(), 0u);
  }
  // The painter is optional and its failure unreported.
  Rig rig;
  // In contrast to the four steps above, this failure leaves a usable renderer with an empty
  // painter slot, so code that draws with the painter must check it first.
  rig.gpu.fail(GpuCall::CreateProgram, kRefused);
  auto r = rig.make();
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->painter.has_value());
  EXPECT_TRUE(rig.diag.empty());
}

TEST_F(ScaleModeReset, PresentDecodedWritesDimsOncePerSizeAndPresents) {
  Rig rig;
  auto r = rig.make();
  const auto a = solid_picture(64, 36, Rgb{255, 0, 0});
  const auto b = solid_picture(32, 18, Rgb{0, 0, 255});
  EXPECT_TRUE(r->present_decoded(a));
  EXPECT_TRUE(r->present_decoded(a));
  EXPECT_TRUE(r->present_decoded(b));
  EXPECT_TRUE(r->present_decoded(b));
  // Four pictures but two sizes: the line is written for the first 64x36 and the first 32x18, and
  // the repeats are silent.
  EXPECT_EQ(rig.status, (std::vector<std::string>{"vidsink-dims 64x36", "vidsink-dims 32x18"}));
  EXPECT_EQ(rig.gpu.count(GpuCall::Present), 4u);
  EXPECT_EQ(rig.overlay_steps, 4);
  // 1 + 8 = 9. Building a second presenter for the 32x18 pictures would make it 17, so the size
  // change must reuse the one that exists.
  EXPECT_EQ(rig.gpu.count(GpuCall::CreateProgram), 9u) << "the painter's, and one presenter's eight";
  EXPECT_EQ(r->video_size, (PixelSize{32, 18}));
  EXPECT_EQ(r->presenter->input_width(), 32u);
  ASSERT_TRUE(r->current_frame.has_value());
  // The frame kept for redraws is the last one presented, recognised by its storage.
  EXPECT_EQ(r->current_frame->storage, b.storage);
  EXPECT_TRUE(rig.diag.empty());
}

TEST_F(ScaleModeReset, PresenterThatCannotBeBuiltDropsEveryPicture) {
  Rig rig;
  auto r = rig.make();
  rig.gpu.clear_events();
  // Set only after make(), so the painter already has its program and the failures hit the
  // presenter alone.
  rig.gpu.fail_always(GpuCall::CreateProgram, kRefused);
  const auto pic = solid_picture(64, 36, Rgb{255, 0, 0});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r->present_decoded(pic));
  // With no presenter built, the size is never taken as settled. Each of the three pictures
  // therefore counts as a new size and writes the line again.
  EXPECT_EQ(rig.status, std::vector<std::string>(3, "vidsink-dims 64x36")) << "again for every picture";
  ASSERT_EQ(rig.diag.size(), 3u);
  EXPECT_EQ(rig.diag[0], "kestrune-render(win): present init failed: scripted refusal (0x887A0001)\n");
  EXPECT_EQ(rig.gpu.count(GpuCall::Present), 0u);
  // The failure comes before anything is drawn, so neither the overlay hook nor the present call
  // runs, and no picture is kept for a redraw.
  EXPECT_EQ(rig.overlay_steps, 0);
  EXPECT_FALSE(r->current_frame.has_value());
}

TEST_F(ScaleModeReset, PictureSizesTheDeviceCannotTakeAreRefused) {
  struct Case {
    int width, height;
    bool dims;
  };
  // The dims flag separates two kinds of refusal. 5000x10 has positive sides, so its line is
  // written before the 4096 limit refuses it; a zero or negative side is turned away before that
  // line.
  const Case cases[] = {{0, 0, false}, {0, 1080, false}, {1920, 0, false}, {5000, 10, true}, {-5, 10, false}};
  for (const Case& c : cases) {
    Rig rig;
    rig.gpu.set_max_texture_size(4096);
    auto r = rig.make();
    // Only the sizes are set. The picture must be refused before its missing pixels are needed.
    platform::DecodedPicture pic;
    pic.width = c.width;
    pic.height = c.height;
    EXPECT_FALSE(r->present_decoded(pic)) << c.width << "x" << c.height;
    EXPECT_EQ(rig.status.size(), c.dims ? 1u : 0u);
    ASSERT_EQ(rig.diag.size(), 1u);
    EXPECT_NE(rig.diag[0].find(kPresentInitFailed), std::string::npos);
    EXPECT_FALSE(r->presenter.has_value());
  }
  // With a presenter, a refused size keeps it and drops the picture.
  Rig rig;
  rig.gpu.set_max_texture_size(4096);
  auto r = rig.make();
  ASSERT_TRUE(r->present_decoded(solid_picture(64, 36, Rgb{})));
  platform::DecodedPicture huge;
  huge.width = 8000;
  huge.height = 8000;
  EXPECT_FALSE(r->present_decoded(huge));
  // The presenter still has its 64-wide input, so a later picture of a usable size can go on with
  // it.
  EXPECT_EQ(r->presenter->input_width(), 64u);
  // Going from 64x36 to 8000x8000 drops the kept frame before the new one is tried, so the refusal
  // leaves nothing to redraw.
  EXPECT_FALSE(r->current_frame.has_value()) << "the size changed";
}

TEST_F(ScaleModeReset, APictureThatFailsAfterASizeChangeLeavesNothingToRedraw) {
  Rig rig;
  auto r = rig.make();
  ASSERT_TRUE(r->present_decoded(solid_picture(64, 36, Rgb{255, 0, 0})));
  // Fails one texture creation, the one made for the 32x18 picture. By then the size change has
  // already let go of the 64x36 frame.
  rig.gpu.fail(GpuCall::CreateTexture, kRefused);
  EXPECT_FALSE(r->present_decoded(solid_picture(32, 18, Rgb{0, 0, 255})));
  EXPECT_FALSE(r->current_frame.has_value());
  rig.gpu.clear_events();
  r->redraw();
  EXPECT_EQ(rig.gpu.count(GpuCall::DrawIndexed), 0u) << "the previous picture is not shown again";
  // With no frame kept, redraw still clears and presents, so the window shows the clear colour and
  // not stale content.
  EXPECT_EQ(rig.gpu.count(GpuCall::Clear), 1u);
  EXPECT_EQ(rig.gpu.events().back().call, GpuCall::Present);
  // A blit that fails without a size change keeps the previous picture.
  ASSERT_TRUE(r->present_decoded(solid_picture(32, 18, Rgb{0, 255, 0})));
  // Remembered so that the check after the failed blit can tell the green picture from the yellow
  // one, which has the same size.
  const auto kept = r->current_frame->storage;
  rig.gpu.fail(GpuCall::CreateRenderTargetView, kRefused);
  EXPECT_FALSE(r->present_decoded(solid_picture(32, 18, Rgb{255, 255, 0})));
  EXPECT_EQ(r->current_frame->storage, kept);
}

TEST_F(ScaleModeReset, EachBlitReadsTheScaleMode) {
  Rig rig;
  auto r = rig.make(1000, 1000);
  const auto pic = solid_picture(1920, 1080, Rgb{255, 0, 0});
  // Walks all events so far and lets each draw overwrite the last, so the result belongs to the
  // newest draw and the event list need not be cleared between steps.
  auto last_viewport = [&] {
    platform::Viewport v;
    for (const GpuEvent& e : rig.gpu.events()) {
      if (e.call == GpuCall::DrawIndexed) v = e.viewport;
    }
    return v;
  };
  ASSERT_TRUE(r->present_decoded(pic));
  // The width limits: 1000/1920 = 0.5208, so the height is 562.5, rounded to 563. The top is (1000
  // - 563)/2 = 218.5, rounded to 219.
  EXPECT_EQ(last_viewport(), (platform::Viewport{0, 219, 1000, 563}));
  // The mode is read when drawing, so a redraw of the kept picture is enough to show the change
  // and no new picture is needed.
  set_scale_mode(scale_mode_for_word("stretch"));
  r->redraw();
  EXPECT_EQ(last_viewport(), (platform::Viewport{0, 0, 1000, 1000}));
  // An unknown word gives Fit; it does not leave the current Stretch in place.
  set_scale_mode(scale_mode_for_word("whatever"));
  r->redraw();
  EXPECT_EQ(last_viewport(), (platform::Viewport{0, 219, 1000, 563}));
}

TEST(RendererResize, ARefusedSizeKeepsTheOldOneUntilTheNextTry) {
  Rig rig;
  auto r = rig.make(1000, 1000);
  ASSERT_TRUE(r->present_decoded(solid_picture(64, 36, Rgb{})));
  // One refusal only, so the second resize to the same size below goes through.
  rig.gpu.fail(GpuCall::ResizeBuffers, kRefused);
  r->resize(10, 20, 1600, 900);
  // The position is taken over even though the size is refused; the two are not updated as a unit.
  EXPECT_EQ(r->window_pos, (WindowPos{10, 20}));
  EXPECT_EQ(r->window_size, (PixelSize{1000, 1000}));
  EXPECT_EQ(r->swap_chain->width(), 1000u);
  EXPECT_EQ(r->refused_size, (PixelSize{1600, 900}));
  // The view is made again at the old size, so drawing goes on there while
  // the refused size is not asked for again.
  EXPECT_NE(r->back_buffer_view, nullptr);
  rig.gpu.clear_events();
  r->present_without_decoder();
  // No BackBuffer call appears in the list, which shows that the view was remade inside resize and
  // not at this draw.
  EXPECT_EQ(rig.calls(), (std::vector<GpuCall>{GpuCall::Clear, GpuCall::Present}));

  // resize itself asks again for a size it was refused. Holding back the repeats is left to the
  // caller's placement_changed check.
  r->resize(10, 20, 1600, 900);
  EXPECT_EQ(r->window_size, (PixelSize{1600, 900}));
  EXPECT_EQ(r->refused_size, std::nullopt);
  EXPECT_NE(r->back_buffer_view, nullptr);
  // The presenter's output must follow the window size, or the picture would be laid out for the
  // old 1000x1000 area.
  EXPECT_EQ(r->presenter->output_width(), 1600u);
  EXPECT_EQ(r->presenter->output_height(), 900u);
  // Hidden: a 1 × 1 window.
  r->resize(-1, -1, 1, 1);
  EXPECT_EQ(r->window_size, (PixelSize{1, 1}));
  EXPECT_EQ(r->presenter->output_width(), 1u);
}

TEST(RendererPresent, WithoutDecoderAndRedrawPaths) {
  Rig rig;
  auto r = rig.make();
  rig.gpu.clear_events();
  r->present_without_decoder();
  // This path draws through the view the renderer already holds, while redraw below asks for the
  // back buffer first.
  EXPECT_EQ(rig.calls(), (std::vector<GpuCall>{GpuCall::Clear, GpuCall::Present}));
  EXPECT_EQ(rig.gpu.events()[0].colour, kClearColour);
  EXPECT_EQ(rig.overlay_steps, 1);

  // A redraw before any picture clears; one whose back buffer cannot be had draws nothing.
  rig.gpu.clear_events();
  r->redraw();
  EXPECT_EQ(rig.calls(), (std::vector<GpuCall>{GpuCall::BackBuffer, GpuCall::Clear, GpuCall::Present}));
  rig.gpu.clear_events();
  rig.gpu.fail(GpuCall::BackBuffer, kRefused);
  r->redraw();
  // The failed request ends the redraw: no clear, no present and no overlay step, which is why the
  // count below stays at 2.
  EXPECT_EQ(rig.calls(), std::vector<GpuCall>{GpuCall::BackBuffer});
  EXPECT_EQ(rig.overlay_steps, 2);
}

TEST_F(ScaleModeReset, PresentStepStallsAfterThreeSecondsAndRedrawsAtMostEvery16Ms) {
  Rig rig;
  DecoderRig decoders;
  auto r = rig.make();
  // Both times start at the same moment and the dirty mark is unset, so the 3 s and 16 ms limits
  // are measured from one origin.
  PresentTiming timing{rig.clock.now(), rig.clock.now(), false};
  // No decoder yet: the clear colour on every pass, no gate.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(present_step(*r, timing, rig.clock.now(), {}), PresentOutcome::WithoutDecoder);
  EXPECT_EQ(rig.gpu.count(GpuCall::Present), 3u);

  // From here present_step takes its other branch. Without a decoder it clears and presents on
  // every pass; with one it draws only when there is a reason to.
  r->decoder.emplace(decoders.make());
  ASSERT_TRUE(r->present_decoded(solid_picture(64, 36, Rgb{})));
  rig.gpu.clear_events();
  // Nothing changes on screen: nothing is drawn until the stream stalls.
  platform::MonoTime now = rig.clock.now();
  // present_step is given the time as an argument, so the loop moves a local value and not the
  // clock. Steps of 2 ms make 1500 passes, the last at 2998 ms.
  while (now - timing.arrival < kStallAfter) {
    EXPECT_EQ(present_step(*r, timing, now, {}), PresentOutcome::NothingToDo);
    EXPECT_FALSE(stream_stalled());
    now += 2ms;
  }
  EXPECT_EQ(rig.gpu.count(GpuCall::Present), 0u);
  // From 3 s on: stalled, and redrawn once per 16 ms of 2-ms passes.
  std::vector<platform::MonoTime> redraws;
  // The first of these passes is at exactly 3000 ms, so reaching the limit is enough to stall.
  for (int pass = 0; pass < 100; ++pass, now += 2ms) {
    if (present_step(*r, timing, now, {}) == PresentOutcome::Redrawn) redraws.push_back(now);
    EXPECT_TRUE(stream_stalled());
  }
  ASSERT_GE(redraws.size(), 2u);
  for (std::size_t i = 1; i < redraws.size(); ++i) EXPECT_GE(redraws[i] - redraws[i - 1], kRedrawInterval);
  // The passes lie at 0, 2, ... 198 ms, and redraws fall at 0, 16, ... 192 ms: 192/16 + 1 = 13.
  EXPECT_EQ(redraws.size(), 13u) << "200 ms of passes";
  EXPECT_EQ(rig.gpu.count(GpuCall::Present), redraws.size());

  // Units arrive: no longer stalled; nothing more to draw.
  note_units_taken(timing, now);
  EXPECT_FALSE(stream_stalled());
  // 20 ms is past the redraw interval, so this outcome means that nothing is waiting to be drawn,
  // not that a redraw was put off.
  EXPECT_EQ(present_step(*r, timing, now + 20ms, {}), PresentOutcome::NothingToDo);
}

// Units that give no picture (all skipped, or all failing) do not hold the
// stopped panel off: 3 s without a picture stall the stream as 3 s without
// units do, also before any decoder exists; a picture ends the stall and
// its reason.
TEST_F(ScaleModeReset, PresentStepStallsAfterThreeSecondsWithoutAPicture) {
  Rig rig;
  DecoderRig decoders;
  auto r = rig.make();
  const platform::MonoTime t0 = rig.clock.now();
  for (bool with_decoder : {false, true}) {
    if (with_decoder) r->decoder.emplace(decoders.make());
    // The fourth value is the time of the last picture. It stays at t0 while the units keep the
    // arrival time fresh, so it alone can cause the stall here.
    PresentTiming timing{t0, t0, false, t0};
    platform::MonoTime now = t0;
    set_stall_reason("no access unit from 9 datagrams in 3 s");
    // 300 passes of 10 ms, up to 2990 ms. Each notes its units before the step, so the arrival
    // time is never old when the step looks at it.
    for (; now - t0 < kStallAfter; now += 10ms) {
      note_units_taken(timing, now);
      (void)present_step(*r, timing, now, {});
      EXPECT_FALSE(stream_stalled()) << with_decoder;
    }
    note_units_taken(timing, now);
    (void)present_step(*r, timing, now, {});
    EXPECT_TRUE(stream_stalled()) << "units came on every pass, but no picture; decoder: " << with_decoder;
    // In the previous test new units were enough to end the stall; here the picture time is still
    // 3 s old, so they are not.
    note_units_taken(timing, now + 10ms);
    EXPECT_TRUE(stream_stalled()) << "more units without a picture keep it";
    note_picture_shown(timing, now + 20ms);
    EXPECT_FALSE(stream_stalled());
    // Filled beforehand to prove that stall_reason_into replaces what the caller's string held,
    // even when there is no reason to report.
    std::string reason = "left over";
    stall_reason_into(reason);
    EXPECT_EQ(reason, "");
    (void)present_step(*r, timing, now + 30ms, {});
    EXPECT_FALSE(stream_stalled());
  }
}

TEST_F(ScaleModeReset, PresentStepRedrawsForWhatCanChangeOnScreen) {
  Rig rig;
  DecoderRig decoders;
  auto r = rig.make();
  r->decoder.emplace(decoders.make());
  const platform::MonoTime t0 = rig.clock.now();
  // One cause of drawing per row, and a first row with none, so that each cause is shown to be
  // enough by itself.
  struct Case {
    bool dirty;
    OverlayActivity activity;
    PresentOutcome want;
  };
  const Case cases[] = {
      {false, {}, PresentOutcome::NothingToDo},
      {true, {}, PresentOutcome::Redrawn},
      {false, {.message_showing = true}, PresentOutcome::Redrawn},
      {false, {.side_cursor_visible = true}, PresentOutcome::Redrawn},
  };
  for (const Case& c : cases) {
    // The step runs at t0 + 20 ms, beyond the 16 ms gate, so only the row's own cause decides the
    // outcome.
    PresentTiming timing{t0, t0, c.dirty};
    EXPECT_EQ(present_step(*r, timing, t0 + 20ms, c.activity), c.want);
    EXPECT_FALSE(timing.dirty) << "cleared after a redraw, and when nothing was wanted";
    // Within 16 ms of a redraw the mark waits.
    PresentTiming soon{t0, t0, true};
    // The mark is set for each row here, so even the row that had nothing to do at 20 ms is
    // deferred at 15 ms.
    EXPECT_EQ(present_step(*r, soon, t0 + 15ms, c.activity), PresentOutcome::Deferred);
    // Were the mark cleared on a deferred pass, the change would never reach the screen; it has to
    // survive until the gate opens.
    EXPECT_TRUE(soon.dirty);
  }
}

TEST(DeviceLoss, OneRemovalLineAPauseAndANewRendererWithAnEmptyDecoderSlot) {
  Rig rig;
  DecoderRig decoders;
  ClockSleeper sleeper(rig.clock);
  int parent_asked = 0;
  RebuildEnv env{rig.env, sleeper, [&](NativeWindow child) -> Result<NativeWindow, std::string> {
                   EXPECT_EQ(child, kChild);
                   ++parent_asked;
                   // A value unlike the one the renderer was made with, so the check on
                   // parent_window below proves that the fresh answer was used.
                   return kParent + 1;
                 }};
  // 640x480 differs from the renderer's 1600x900, which lets the size check tell which of the two
  // the rebuild took.
  const RebuildTarget target{kChild, {640, 480}, VideoCodec::H264};
  PresentTiming timing;
  auto r = rig.make(1600, 900);
  r->decoder.emplace(decoders.make());
  // A nonzero start, so that the zero after the rebuild shows a new renderer and not an untouched
  // counter.
  r->units_fed = 50;

  // A working device: nothing happens.
  ASSERT_TRUE(keep_renderer(r, env, target, timing).ok());
  EXPECT_TRUE(rig.diag.empty());
  EXPECT_EQ(parent_asked, 0);

  rig.gpu.lose_devices(kRemoved);
  EXPECT_TRUE(r->is_device_lost());
  ASSERT_TRUE(keep_renderer(r, env, target, timing).ok());
  EXPECT_EQ(rig.diag, std::vector<std::string>{"kestrune-render(win): D3D device removed — rebuilding renderer\n"});
  // A single 200 ms pause, between the removal line and the successful attempt.
  EXPECT_EQ(sleeper.pauses, std::vector<std::chrono::milliseconds>{200ms});
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->is_device_lost());
  EXPECT_FALSE(r->decoder.has_value());
  EXPECT_EQ(r->units_fed, 0u);
  EXPECT_EQ(r->window_size, (PixelSize{1600, 900})) << "the old size";
  EXPECT_EQ(r->parent_window, kParent + 1);
  // The arrival time restarts when the rebuild is done, so time spent rebuilding does not count
  // towards a stall.
  EXPECT_EQ(timing.arrival, rig.clock.now());
  // The lost renderer's device is gone and only the new one is alive.
  EXPECT_EQ(rig.gpu.live_devices(), 1u);
}

TEST(DeviceLoss, AFailingRebuildRetriesEvery400MsWithItsLines) {
  Rig rig;
  ClockSleeper sleeper(rig.clock);
  RebuildEnv env{rig.env, sleeper, [](NativeWindow) -> Result<NativeWindow, std::string> { return kParent; }};
  const RebuildTarget target{kChild, {640, 480}, VideoCodec::H264};
  PresentTiming timing;

  // A hidden 1 x 1 renderer that rebuilds at once keeps its size.
  auto r = rig.make(1, 1);
  rig.gpu.lose_devices(kRemoved);
  ASSERT_TRUE(keep_renderer(r, env, target, timing).ok());
  EXPECT_EQ(r->window_size, (PixelSize{1, 1}));

  rig.gpu.lose_devices(kRemoved);
  // Two attempts are refused and the third succeeds, which gives the five lines expected below.
  rig.gpu.fail(GpuCall::CreateDevice, kRefused, 2);
  // The rebuild above wrote a line and moved the clock; clearing the list and moving the origin
  // makes the times below start from 0.
  rig.timed_diag.clear();
  rig.start = rig.clock.now();
  ASSERT_TRUE(keep_renderer(r, env, target, timing).ok());
  const std::string removed = "kestrune-render(win): D3D device removed — rebuilding renderer\n";
  const std::string failed = "kestrune-render(win): renderer rebuild failed: scripted refusal (0x887A0001) — retrying\n";
  using Line = std::pair<std::chrono::milliseconds, std::string>;
  // Each round writes the removal line, waits 200 ms, tries, and on failure waits another 200 ms.
  // Rounds therefore start at 0, 400 and 800 ms, and the last writes no failure line.
  EXPECT_EQ(rig.timed_diag, (std::vector<Line>{{0ms, removed},
                                               {200ms, failed},
                                               {400ms, removed},
                                               {600ms, failed},
                                               {800ms, removed}}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->window_size, (PixelSize{640, 480})) << "after a failed attempt there is no old size to keep";
  EXPECT_EQ(timing.arrival, rig.clock.now());

  // No renderer at all (an earlier rebuild failed): the start size.
  std::unique_ptr<Renderer> none;
  rig.diag.clear();
  // A null pointer is treated like a lost renderer, so the caller can keep calling with whatever
  // the previous round left.
  ASSERT_TRUE(keep_renderer(none, env, target, timing).ok());
  EXPECT_EQ(rig.diag.size(), 1u);
  EXPECT_EQ(none->window_size, (PixelSize{640, 480}));
}

TEST(DeviceLoss, AParentThatCannotBeFoundEndsTheRebuild) {
  Rig rig;
  ClockSleeper sleeper(rig.clock);
  RebuildEnv env{rig.env, sleeper,
                 [](NativeWindow) -> Result<NativeWindow, std::string> { return err(std::string("no parent")); }};
  PresentTiming timing;
  auto r = rig.make();
  rig.gpu.lose_devices(kRemoved);
  auto done = keep_renderer(r, env, {kChild, {640, 480}, VideoCodec::H264}, timing);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "no parent");
  // On an error the old renderer has already been let go, so the caller must not use r afterwards.
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(rig.gpu.live_devices(), 0u);
  // A display that has gone (the parent cannot be asked for) is no device
  // to rebuild: only the fatal line the caller writes says it, at once.
  EXPECT_TRUE(rig.diag.empty());
  EXPECT_TRUE(sleeper.pauses.empty());
}

TEST(DeviceLoss, TheParentGoingDuringTheRebuildStillEndsIt) {
  Rig rig;
  ClockSleeper sleeper(rig.clock);
  int asked = 0;
  // Succeeds once and then fails, which shows that the parent is asked for twice: before the
  // removal line is written, and again after the pause.
  RebuildEnv env{rig.env, sleeper, [&](NativeWindow) -> Result<NativeWindow, std::string> {
                   if (++asked == 1) return kParent;
                   return err(std::string("gone in the pause"));
                 }};
  PresentTiming timing;
  auto r = rig.make();
  rig.gpu.lose_devices(kRemoved);
  auto done = keep_renderer(r, env, {kChild, {640, 480}, VideoCodec::H264}, timing);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "gone in the pause");
  // The first answer was good, so the removal line is out. The second failure returns its error
  // without a "rebuild failed" line and without a retry.
  EXPECT_EQ(rig.diag, std::vector<std::string>{"kestrune-render(win): D3D device removed — rebuilding renderer\n"});
}

}  // namespace
}  // namespace kestrune::render::win

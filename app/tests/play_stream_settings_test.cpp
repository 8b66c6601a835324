// Stream settings changes folded into the request in force and the rate
// controller, case by case, against the real controller.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/play/stream_settings/apply.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::play::stream_settings {
namespace {

namespace adapt = core::adapt;
namespace log = core::log;
namespace wire = core::service::wire;

// Each case builds a new rate controller and a new request in force, folds a list of changes into
// both through apply_change, and then checks the two objects side by side. Both start at 1920x1080
// and 60 frames, so a difference after the changes comes from the changes or from the case's
// preparation. The request carries the pins, the manual flag and the automatic rate to return to,
// while the controller carries the point, the target rate and the frozen ladder. The second test
// sends changes through the same call and checks which of them leave a log record.
adapt::RateController controller() {
  adapt::RateSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.max_kbps = 20000;
  s.startup_windows = 12;
  s.ladder = true;
  return adapt::RateController(s);
}

// auto_kbps starts equal to the rate in the request, which gives a later Bitrate{0} a value to
// return to. A cap of 0 means no cap: with it, the case that asks for 6000 gets 6000.
ActiveStreamRequest active(std::uint32_t kbps = 12000, std::uint32_t cap = 0) {
  ActiveStreamRequest a;
  a.req.width = 1920;
  a.req.height = 1080;
  a.req.fps = 60;
  a.req.bitrate_kbps = kbps;
  a.auto_kbps = kbps;
  a.kbps_cap = cap;
  return a;
}

// The initializers below are designated, so they must follow the order of these fields. prepare
// may be left empty and is tested before it is called; check is called without a test, so each
// case has to set it.
struct Case {
  std::string name;
  std::uint32_t cap = 0;
  // Before the changes, e.g. a lower rate so that a reselection moves.
  std::function<void(adapt::RateController&)> prepare;
  // Applied in this order to one request and one controller, so a later change sees the pins and
  // rates left by the earlier ones.
  std::vector<StreamSettingsChange> changes;
  std::function<void(const ActiveStreamRequest&, const adapt::RateController&)> check;
};

TEST(StreamSettings, EachChangeFoldsIntoTheRequestAndTheController) {
  using namespace change;
  const std::vector<Case> cases = {
      {.name = "a resolution with one side 0 is automatic: the reselected point's size and rate",
       .prepare = [](adapt::RateController& c) { c.set_max_kbps(3000); },
       .changes = {Resolution{1920, 0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             // One side of 0 is enough to make the whole size automatic: the 1920 is not kept as a
             // pinned width.
             EXPECT_FALSE(a.resolution_pinned);
             EXPECT_FALSE(c.state().fixed_ladder);
             // 0.85 × 3000 = 2550: the first point at or under it is 720p30.
             EXPECT_EQ(c.point().height, 720u);
             // Preparation touched only the controller, and the request still held 1920x1080 at
             // 60. These three values show that the change copies the whole reselected point into
             // the request.
             EXPECT_EQ(a.req.width, 1280u);
             EXPECT_EQ(a.req.height, 720u);
             EXPECT_EQ(a.req.fps, 30u);
           }},
      {.name = "automatic resolution while the rate is pinned keeps the rate and the freeze",
       .changes = {Fps{24}, Resolution{0, 0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_TRUE(a.fps_pinned);
             EXPECT_FALSE(a.resolution_pinned);
             // One remaining pin is enough to keep the ladder frozen. Here the size was released
             // but the 24 frames were not, so the size comes from the point and the frame rate
             // from the pin.
             EXPECT_TRUE(c.state().fixed_ladder);
             EXPECT_EQ(a.req.width, c.point().width);
             EXPECT_EQ(a.req.height, c.point().height);
             EXPECT_EQ(a.req.fps, 24u);
           }},
      {.name = "automatic rate while the resolution is pinned takes the point's rate, still frozen",
       .changes = {Resolution{1280, 720}, Fps{0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_TRUE(a.resolution_pinned);
             EXPECT_FALSE(a.fps_pinned);
             EXPECT_TRUE(c.state().fixed_ladder);
             EXPECT_EQ(a.req.width, 1280u);
             EXPECT_EQ(a.req.height, 720u);
             // The mirror of the case before: the size stays as pinned, and the frame rate is read
             // from the point that the controller holds.
             EXPECT_EQ(a.req.fps, c.point().fps);
           }},
      {.name = "both back to automatic unfreezes the points",
       .changes = {Resolution{1280, 720}, Fps{30}, Resolution{0, 0}, Fps{0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             // Both pins were set and then released one at a time. The freeze ends only with the
             // second release, as the two cases above show it surviving the first.
             EXPECT_FALSE(c.state().fixed_ladder);
             EXPECT_EQ(a.req.fps, c.point().fps);
           }},
      {.name = "a manual rate above the cap is the cap, and 0 restores the automatic rate",
       .cap = 5000,
       .changes = {Bitrate{8000}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_TRUE(a.bitrate_manual);
             // The smaller of the asked rate and the cap wins: min(8000, 5000) = 5000. The
             // controller must get the same clipped number, or it would aim above what the request
             // says.
             EXPECT_EQ(a.req.bitrate_kbps, 5000u);
             EXPECT_EQ(c.state().target_kbps, 5000u);
           }},
      {.name = "cap then automatic",
       .cap = 5000,
       .changes = {Bitrate{8000}, Bitrate{0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_FALSE(a.bitrate_manual);
             // The automatic rate comes back whole, although 12000 is above the cap of 5000; in
             // these cases the cap clips only the manual rate.
             EXPECT_EQ(a.req.bitrate_kbps, 12000u);
             EXPECT_EQ(c.state().target_kbps, 12000u);
           }},
      {.name = "a second manual rate keeps the rate from before the first",
       .changes = {Bitrate{4000}, Bitrate{6000}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             // The second manual rate must not store the first one here. If auto_kbps became 4000,
             // a later Bitrate{0} would return to 4000 in place of 12000.
             EXPECT_EQ(a.auto_kbps, 12000u);
             EXPECT_EQ(a.req.bitrate_kbps, 6000u);
             EXPECT_EQ(c.state().target_kbps, 6000u);
           }},
      {.name = "and automatic returns to it",
       .changes = {Bitrate{4000}, Bitrate{6000}, Bitrate{0}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_EQ(a.req.bitrate_kbps, 12000u);
             EXPECT_EQ(c.state().target_kbps, 12000u);
           }},
      {.name = "a rate under the controller's floor is carried as asked",
       .changes = {Bitrate{200}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             // Request and controller differ on purpose in this case: the request keeps the 200
             // that was asked, while the controller raises its own target to its floor. Code that
             // compares the two rates has to allow for this.
             EXPECT_EQ(a.req.bitrate_kbps, 200u);
             EXPECT_EQ(c.state().target_kbps, adapt::kFloorKbps);
           }},
      {.name = "a monitor switch ends the window capture",
       .changes = {Window{std::int64_t{0x4242}}, Monitor{1}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController&) {
             EXPECT_EQ(a.req.display_idx, 1u);
             // The window is set first so that this check has something to prove; the monitor
             // change alone has to clear it.
             EXPECT_FALSE(a.req.window_hwnd);
           }},
      {.name = "adaptation switched off after a size",
       .changes = {Adapt{wire::SizePair{1600, 900}}, Adapt{std::nullopt}},
       .check = [](const ActiveStreamRequest& a, const adapt::RateController&) { EXPECT_FALSE(a.req.adapt); }},
      {.name = "codec, encoder, quality, audio and window are taken as given",
       .changes = {Codec{"h265"}, Encoder{"vaapi"}, Quality{2}, Audio{false, true}, Window{std::int64_t{77}},
                   Adapt{wire::SizePair{1600, 900}}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController& c) {
             EXPECT_EQ(a.req.codec, "h265");
             EXPECT_EQ(a.req.encoder, "vaapi");
             EXPECT_EQ(a.req.quality, wire::QualityPreset::quality);
             EXPECT_FALSE(a.req.transmit_audio);
             EXPECT_TRUE(a.req.mute_host);
             EXPECT_EQ(a.req.window_hwnd, std::int64_t{77});
             EXPECT_EQ(a.req.adapt, (wire::SizePair{1600, 900}));
             EXPECT_EQ(a.req.bitrate_kbps, 12000u);  // untouched
             EXPECT_FALSE(c.state().fixed_ladder);
           }},
      {.name = "a quality byte that names no preset keeps the one in force",
       .changes = {Quality{0}, Quality{9}},
       .check =
           [](const ActiveStreamRequest& a, const adapt::RateController&) {
             // Quality{0} selects latency, and the 9 after it is ignored without falling back to
             // another preset.
             EXPECT_EQ(a.req.quality, wire::QualityPreset::latency);
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Controller and request are made anew for each case, so no pin, rate or freeze leaks into the
    // next one.
    auto rc = controller();
    if (c.prepare) c.prepare(rc);
    auto a = active(12000, c.cap);
    for (const auto& ch : c.changes) apply_change(a, ch, rc);
    c.check(a, rc);
  }
}

TEST(StreamSettings, TheFourRequestsAreLoggedWithTheirFields) {
  // The sink has to exist before the first change, since the checks below read the records it
  // captured.
  log::CaptureSink cap;
  auto rc = controller();
  auto a = active();
  apply_change(a, change::Audio{true, false}, rc);
  apply_change(a, change::Monitor{2}, rc);
  apply_change(a, change::Window{std::int64_t{1234}}, rc);
  apply_change(a, change::Window{std::nullopt}, rc);
  apply_change(a, change::Adapt{wire::SizePair{1280, 800}}, rc);
  apply_change(a, change::Adapt{std::nullopt}, rc);
  apply_change(a, change::Fps{30}, rc);  // silent
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kAudioRestream, {{"transmit", true}, {"mute", false}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kMonitorSwitch, {{"display", 2}}));
  // The handle is logged as text, which lets the same field say "none" once the window is cleared.
  // The adapt field does the same with a size such as "1280x800".
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kWindowTarget, {{"hwnd", "1234"}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kWindowTarget, {{"hwnd", "none"}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kAdaptToggle, {{"adapt", "1280x800"}}));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kAdaptToggle, {{"adapt", "none"}}));
  // Seven changes and six records: the exact count shows that the frame rate change wrote nothing,
  // which the contains checks could not show.
  EXPECT_EQ(cap.of_target(kTarget).size(), 6u) << cap.dump();
}

}  // namespace
}  // namespace kestrune::app::play::stream_settings

// The adaptive bitrate inside the hold task: the real rate controller fed by
// a stand-in host on a manual clock, the request in force, the restreams,
// the statistics sent to the host and the grace after every restart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/play/hold/abr.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/messages.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/hold_loop.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace adapt = core::adapt;
namespace log = core::log;
using namespace std::chrono_literals;
using testing::HoldLoop;
using testing::media;
using testing::rtp;
using Message = wire::Message;
namespace change = stream_settings::change;

wire::StreamReq adaptive_request() {
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = 9;  // the discard port: nobody listens there
  req.audio_port = 9;
  req.width = 1920;
  req.height = 1080;
  req.fps = 60;
  req.bitrate_kbps = 12000;
  return req;
}

const std::vector<std::string> kStepFields = {
    "loss_pct", "eff_pct", "rtt",       "excess",    "jitter",  "delay",    "trend",  "target", "kbps",
    "point",    "ceiling", "host_kbps", "probe_wait", "noise_pct", "fec_pct", "recovery", "manual", "reason"};
const std::vector<std::string> kWindowFields = {"loss_pct", "rtt",     "excess",    "jitter",  "delay",
                                                "trend",    "target",  "kbps",      "point",   "ceiling",
                                                "nack_sent", "nack_ok", "fec_ok"};

std::vector<std::string> keys(const log::Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.fields) out.push_back(k);
  return out;
}

// The windows the controller was asked about: each gives one line.
std::size_t windows_seen(const log::CaptureSink& cap) {
  return cap.count(log::Level::Debug, kTarget, kAbrWindow) + cap.count(log::Level::Info, kTarget, kAbrStep);
}

class HoldAbr : public HoldLoop {
 protected:
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;

  // Video for `total`: `per_step` packets of `size` bytes every 20 ms, each
  // `seq_step` numbers after the last (2 loses every other packet).
  void stream_video(std::chrono::milliseconds total, int per_step, std::size_t size, std::uint16_t seq_step = 1) {
    for (auto t = 0ms; t < total && !finished_at; t += 20ms) {
      for (int i = 0; i < per_step; ++i) {
        host->send(media(1, rtp(seq, ts, size)));
        seq = static_cast<std::uint16_t>(seq + seq_step);
      }
      ts += 1800;  // one frame per 20 ms
      settle();
      run_for(20ms);
    }
  }
  void send_change(stream_settings::StreamSettingsChange c) {
    ASSERT_EQ(settings_tx.try_send(std::move(c)), core::runtime::TrySend::Sent);
    settle();
  }
  // Runs until just after the window tick at `at` since the start.
  void run_until(std::chrono::milliseconds at) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0);
    if (at > now) run_for(at - now);
  }
  MonoTime t0 = clock.now();
};

TEST_F(HoldAbr, TheFirstWindowIsReportedAtOnceInTheGoldenKeyOrder) {
  start(adaptive_request());
  const auto stats = host->stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0],
            R"({"v":1,"loss":0.0,"rtt_ms":0.0,"jitter_ms":0.0,"kbps":12000,"recovery":"normal","nack_sent":0,)"
            R"("nack_ok":0,"fec_ok":0,"point":"1080p60"})");
  run_until(2010ms);
  EXPECT_EQ(host->stats().size(), 2u);
  EXPECT_TRUE(host->restreams.empty());
}

TEST_F(HoldAbr, ALossyWindowStepsThePointRestreamsAndOpensAGrace) {
  log::CaptureSink cap;
  rate_settings.max_kbps = 10000;
  rate_settings.ladder = true;
  start(adaptive_request());
  // Every other packet lost for the whole first window.
  stream_video(1990ms, 2, 1000, 2);
  run_until(2010ms);
  ASSERT_EQ(host->restreams.size(), 1u) << cap.dump();
  const auto& req = host->restreams[0];
  // Halved to 5000: the first point within 0.85 × 5000 is 720p60.
  EXPECT_EQ(req.width, 1280u);
  EXPECT_EQ(req.height, 720u);
  EXPECT_EQ(req.fps, 60u);
  EXPECT_EQ(req.bitrate_kbps, 5000u);
  EXPECT_EQ(req.loss_recovery, wire::GopMode::short_gop);
  const auto step = cap.find(log::Level::Info, kTarget, kAbrStep);
  ASSERT_TRUE(step);
  EXPECT_EQ(keys(*step), kStepFields);
  EXPECT_EQ(step->field("point"), "720p60");
  EXPECT_EQ(step->field("kbps"), "5000");
  EXPECT_EQ(step->field("manual"), "false");
  EXPECT_EQ(step->field("reason"), std::string(adapt::kNoteSevereLoss));
  const auto stats = wire::read_client_stats(host->stats().back()).value();
  EXPECT_EQ(stats.point, "720p60");
  EXPECT_EQ(stats.kbps, 5000u);
  EXPECT_EQ(stats.recovery, wire::GopMode::short_gop);
  EXPECT_GT(stats.loss, 0.4f);
  EXPECT_GT(stats.nack_sent, 0u);
  // The window at 4 s falls in the grace: the controller does not see it (no
  // line of it), yet the host gets its report; the one at 6 s is seen again.
  const auto reported = host->stats().size();
  const auto seen = windows_seen(cap);
  run_until(4010ms);
  EXPECT_EQ(host->stats().size(), reported + 1);
  EXPECT_EQ(windows_seen(cap), seen);
  run_until(6010ms);
  EXPECT_EQ(host->stats().size(), reported + 2);
  EXPECT_EQ(windows_seen(cap), seen + 1);
  // A quiet window is a DEBUG line with its thirteen fields.
  const auto window = cap.find(log::Level::Debug, kTarget, kAbrWindow);
  ASSERT_TRUE(window);
  EXPECT_EQ(keys(*window), kWindowFields);
}

TEST_F(HoldAbr, AManualBitrateIsKeptWhileTheControllerStillProposes) {
  log::CaptureSink cap;
  rate_settings.startup_windows = 12;
  start(adaptive_request());
  run_for(10ms);
  send_change(change::Bitrate{1000});
  ASSERT_EQ(host->restreams.size(), 1u);
  EXPECT_EQ(host->restreams[0].bitrate_kbps, 1000u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRestreamSent, {{"display_idx", 0}, {"ok", true}}));
  run_until(2010ms);  // in the grace of the change
  const auto before = host->stats().size();
  // A clean window that fills the rate: the controller climbs from 1000.
  stream_video(1980ms, 2, 1200);
  run_until(4010ms);
  EXPECT_EQ(host->stats().size(), before + 1);
  const auto step = cap.find(log::Level::Info, kTarget, kAbrStep);
  ASSERT_TRUE(step) << cap.dump();
  EXPECT_EQ(step->field("manual"), "true");
  EXPECT_EQ(step->field("kbps"), "1000");
  EXPECT_EQ(step->field("target"), "1500");
  EXPECT_EQ(step->field("reason"), std::string(adapt::kNoteStartupProbe));
  EXPECT_EQ(wire::read_client_stats(host->stats().back()).value().kbps, 1000u);
  // No point, no recovery: no restream.
  EXPECT_EQ(host->restreams.size(), 1u);
}

TEST_F(HoldAbr, APinnedSizeSendsAnEmptyPoint) {
  start(adaptive_request());
  run_for(10ms);
  send_change(change::Resolution{1280, 720});
  ASSERT_EQ(host->restreams.size(), 1u);
  EXPECT_EQ(host->restreams[0].width, 1280u);
  run_until(4010ms);
  const auto stats = host->stats();
  // 0, 2 and 4 s: the window at 2 s fell in the change's grace and is still
  // reported, pinned as well.
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(wire::read_client_stats(stats[1]).value().point, "");
  EXPECT_EQ(wire::read_client_stats(stats[2]).value().point, "");
  send_change(change::Resolution{0, 0});
  run_until(8010ms);
  EXPECT_EQ(wire::read_client_stats(host->stats().back()).value().point, "1080p60");
}

// The controller throws that window away; the host still gets its report.
TEST_F(HoldAbr, AHostRestartOneSecondBeforeATickThrowsThatWindowAway) {
  log::CaptureSink cap;
  start(adaptive_request());
  run_until(3010ms);
  ASSERT_EQ(host->stats().size(), 2u);
  ASSERT_EQ(windows_seen(cap), 2u);
  host->send(Message{Message::Data{wire::DataMsg{wire::HostRate{5000, true}}}});
  settle();
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kHostEncoderRate,
                           {{"kbps", 5000}, {"restart", true}, {"requested", 12000}}));
  run_until(4010ms);
  EXPECT_EQ(host->stats().size(), 3u);
  EXPECT_EQ(windows_seen(cap), 2u);
  run_until(6010ms);
  EXPECT_EQ(host->stats().size(), 4u);
  EXPECT_EQ(windows_seen(cap), 3u);
  // A rate without a restart opens no grace.
  host->send(Message{Message::Data{wire::DataMsg{wire::HostRate{0, false}}}});
  settle();
  run_until(8010ms);
  EXPECT_EQ(host->stats().size(), 5u);
  EXPECT_EQ(windows_seen(cap), 4u);
  EXPECT_TRUE(host->restreams.empty());
}

TEST_F(HoldAbr, SettingsChangesRestreamEvenWithoutAdaptationAndReadTheEnvironmentEachTime) {
  log::CaptureSink cap;
  wire::StreamReq req = adaptive_request();
  req.media_over_session = false;
  start(req);
  send_change(change::Monitor{1});
  ASSERT_EQ(host->restreams.size(), 1u);
  EXPECT_EQ(host->restreams[0].display_idx, 1u);
  EXPECT_FALSE(host->restreams[0].yuv444);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRestreamSent, {{"display_idx", 1}, {"ok", true}}));
  // 4:4:4 is read at every restream; HDR only once, at the start.
  env_vars["KESTRUNE_YUV444"] = "";
  env_vars["KESTRUNE_HDR"] = "1";
  send_change(change::Fps{30});
  ASSERT_EQ(host->restreams.size(), 2u);
  EXPECT_TRUE(host->restreams[1].yuv444);
  EXPECT_FALSE(host->restreams[1].hdr);
  EXPECT_EQ(host->restreams[1].fps, 30u);
  // Without adaptation nothing is reported.
  run_until(4010ms);
  EXPECT_TRUE(host->stats().empty());
  // A restream that cannot be sent ends the session, after its log line.
  host->fail_restream = true;
  send_change(change::Codec{"h265"});
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, kRestreamSent, {{"display_idx", 1}, {"ok", false}}));
  ASSERT_TRUE(finished_at);
  EXPECT_EQ(host->byes, 1);
}

TEST_F(HoldAbr, TheRememberedRateIsStoredOnceWhenItIsNew) {
  std::vector<std::pair<std::string, std::uint32_t>> stored;
  hooks.remember_rate = [&](std::string_view key, std::uint32_t kbps) { stored.emplace_back(std::string(key), kbps); };
  rate_settings.max_kbps = 1000;  // the ceiling: the rate stays put
  start(adaptive_request());
  // Fifteen clean windows that fill the rate.
  for (int w = 0; w < 17; ++w) stream_video(2000ms, 2, 1200);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], (std::pair<std::string, std::uint32_t>{"host", 1000}));
}

TEST_F(HoldAbr, AGrowingDelayCutsBetweenWindowsUnlessTheRateIsManual) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    log::CaptureSink cap;
    finished_at.reset();
    seq = 0;
    ts = 0;
    t0 = clock.now();
    rate_settings.max_kbps = 12000;  // the controller starts at the request's rate
    start(adaptive_request());
    if (manual) send_change(change::Bitrate{8000});
    const auto restreams = host->restreams.size();
    // Frames 20 ms apart on the clock that were sent 10 ms apart: the
    // queue grows by 10 ms a frame.
    for (int i = 0; i < 150 && !finished_at; ++i) {
      host->send(media(1, rtp(seq++, ts, 1200)));
      ts += 900;
      settle();
      run_for(20ms);
    }
    const bool stepped = cap.count(log::Level::Info, kTarget, kFastStep) > 0;
    EXPECT_EQ(stepped, !manual) << cap.dump();
    if (!manual) {
      ASSERT_GT(host->restreams.size(), restreams);
      const auto fast = cap.find(log::Level::Info, kTarget, kFastStep);
      EXPECT_EQ(keys(*fast), (std::vector<std::string>{"kbps", "point", "reason"}));
      EXPECT_EQ(fast->field("reason"), std::string(adapt::kNoteFastDelay));
      EXPECT_LT(host->restreams.back().bitrate_kbps, 12000u);
    } else {
      for (std::size_t i = restreams; i < host->restreams.size(); ++i)
        EXPECT_EQ(host->restreams[i].bitrate_kbps, 8000u);
    }
    running->store(false);
    run_for(50ms);
    ASSERT_TRUE(finished_at);
    running->store(true);
  }
}

// Decisions that the real controller cannot give while a pin freezes its
// points, folded in directly.
TEST(HoldAbrDecision, PinsLimitADecidedPointYetItCountsAsAChange) {
  struct Case {
    bool resolution_pinned, fps_pinned, manual;
    adapt::RateDecision decision;
    bool changed;
    std::uint32_t width, height, fps, kbps;
  };
  const adapt::OperatingPoint p720{1280, 720, 30, 2500};
  const std::vector<Case> cases = {
      {true, false, false, {.point = p720}, true, 1920, 1080, 30, 8000},
      {false, true, false, {.point = p720}, true, 1280, 720, 60, 8000},
      {true, true, false, {.point = p720}, true, 1920, 1080, 60, 8000},
      {false, false, true, {.kbps = 3000}, false, 1920, 1080, 60, 8000},
      {false, false, false, {.kbps = 3000}, true, 1920, 1080, 60, 3000},
      {false, false, true, {.recovery = 1}, true, 1920, 1080, 60, 8000},
  };
  for (const auto& c : cases) {
    AbrState abr{.controller = adapt::RateController(testing::default_rate_settings())};
    abr.active.req.width = 1920;
    abr.active.req.height = 1080;
    abr.active.req.fps = 60;
    abr.active.req.bitrate_kbps = 8000;
    abr.active.resolution_pinned = c.resolution_pinned;
    abr.active.fps_pinned = c.fps_pinned;
    abr.active.bitrate_manual = c.manual;
    const MonoTime now = MonoTime{} + 100s;
    EXPECT_EQ(apply_window_decision(abr, c.decision, now), c.changed);
    EXPECT_EQ(abr.active.req.width, c.width);
    EXPECT_EQ(abr.active.req.height, c.height);
    EXPECT_EQ(abr.active.req.fps, c.fps);
    EXPECT_EQ(abr.active.req.bitrate_kbps, c.kbps);
    // Only a point opens the grace.
    EXPECT_EQ(abr.last_restart == now, c.decision.point.has_value());
  }
}

TEST_F(HoldAbr, AStatisticsReportThatCannotBeSentIsDroppedQuietly) {
  log::CaptureSink cap;
  start(adaptive_request());
  host->fail_data = true;
  run_until(6010ms);
  EXPECT_FALSE(finished_at);
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kSideChannelFailed), 0u);
}

TEST(HoldAbrWindow, TheSampleListKeepsItsStorageUpToSixtyFourAndTheCountersRestart) {
  for (const std::size_t room : {std::size_t{8}, std::size_t{64}, std::size_t{65}, std::size_t{500}}) {
    SCOPED_TRACE(room);
    AbrState abr{.controller = adapt::RateController(testing::default_rate_settings())};
    abr.enabled = true;
    abr.last_restart = MonoTime{};
    RepairState repair;
    repair.bytes = 5000;
    repair.received = 10;
    repair.missing_now = 2;
    repair.nack_sent = 2;
    repair.nack_ok = 1;
    repair.fec_ok = 1;
    std::vector<float> samples;
    samples.reserve(room);
    samples.assign({20.0f, 22.0f});
    const float* storage = samples.data();
    const auto out = statistics_window(abr, samples, repair, MonoTime{} + 10s);
    ASSERT_TRUE(out.stats);
    const auto stats = wire::read_client_stats(*out.stats).value();
    EXPECT_EQ(stats.nack_sent, 2u);
    EXPECT_EQ(stats.fec_ok, 1u);
    EXPECT_TRUE(samples.empty());
    if (room <= 64) {
      EXPECT_EQ(samples.data(), storage);
    } else {
      EXPECT_LE(samples.capacity(), 64u);
    }
    EXPECT_EQ(repair.bytes, 0u);
    EXPECT_EQ(repair.received + repair.missing_now + repair.nack_sent + repair.nack_ok + repair.fec_ok, 0u);
  }
}

// The host steers its parity from the report, so the report carries the
// loss on the wire; the controller keeps what was left after the repair.
TEST(HoldAbrWindow, TheReportCarriesTheLossOnTheWireAndTheControllerWhatWasLeft) {
  AbrState abr{.controller = adapt::RateController(testing::default_rate_settings())};
  abr.enabled = true;
  abr.last_restart = MonoTime{};
  RepairState repair;
  repair.bytes = 120000;
  repair.received = 90;
  repair.expected = 100;
  repair.wire_lost = 10;  // all of them rebuilt or resent
  repair.missing_now = 0;
  repair.fec_ok = 10;
  std::vector<float> samples{20.0f};
  const auto out = statistics_window(abr, samples, repair, MonoTime{} + 10s);
  ASSERT_TRUE(out.stats);
  const auto stats = wire::read_client_stats(*out.stats).value();
  EXPECT_FLOAT_EQ(stats.loss, 0.1f);
  EXPECT_FLOAT_EQ(abr.controller.state().last_window.loss, 0.0f);
  EXPECT_EQ(repair.wire_lost + repair.expected, 0u);  // the next window starts afresh
}

// In the grace after a change of point the controller is not asked, so its
// figures stay those of the last window it saw; the host's report carries
// this window's loss on the wire and counts, and that round trip and jitter.
TEST(HoldAbrWindow, AWindowInTheGraceIsReportedWithItsWireLossAndTheLastGoodRoundTrip) {
  AbrState abr{.controller = adapt::RateController(testing::default_rate_settings())};
  abr.enabled = true;
  abr.last_restart = MonoTime{};
  RepairState repair;
  repair.bytes = 120000;
  repair.received = 100;
  repair.expected = 100;
  std::vector<float> samples{20.0f, 24.0f};
  ASSERT_TRUE(statistics_window(abr, samples, repair, MonoTime{} + 10s).stats);
  const adapt::WindowFigures good = abr.controller.state().last_window;
  ASSERT_FLOAT_EQ(good.rtt_mean, 22.0f);

  abr.last_restart = MonoTime{} + 11s;  // a new point
  repair.bytes = 90000;
  repair.received = 80;
  repair.expected = 100;
  repair.wire_lost = 20;
  repair.missing_now = 3;
  repair.nack_sent = 25;
  repair.nack_ok = 12;
  repair.fec_ok = 5;
  samples = {400.0f};  // the restart's stall
  const auto out = statistics_window(abr, samples, repair, MonoTime{} + 12s);
  ASSERT_TRUE(out.stats);
  const auto stats = wire::read_client_stats(*out.stats).value();
  EXPECT_FLOAT_EQ(stats.loss, 0.2f);
  EXPECT_FLOAT_EQ(stats.rtt_ms, good.rtt_mean);
  EXPECT_FLOAT_EQ(stats.jitter_ms, good.jitter);
  EXPECT_EQ(stats.nack_sent, 25u);
  EXPECT_EQ(stats.nack_ok, 12u);
  EXPECT_EQ(stats.fec_ok, 5u);
  EXPECT_EQ(stats.kbps, abr.active.req.bitrate_kbps);
  EXPECT_EQ(stats.point, point_label(abr.controller.point()));
  // Nothing of it reached the controller, and nothing follows from it.
  EXPECT_FLOAT_EQ(abr.controller.state().last_window.rtt_mean, 22.0f);
  EXPECT_FLOAT_EQ(abr.controller.state().last_window.loss, good.loss);
  EXPECT_FALSE(out.restream);
  EXPECT_FALSE(out.remember);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(repair.bytes + repair.received + repair.missing_now + repair.nack_sent + repair.nack_ok + repair.fec_ok +
                repair.wire_lost + repair.expected,
            0u);

  // Without media inside the session nothing is reported, grace or not.
  abr.enabled = false;
  EXPECT_FALSE(statistics_window(abr, samples, repair, MonoTime{} + 12s).stats);
  EXPECT_FALSE(statistics_window(abr, samples, repair, MonoTime{} + 20s).stats);
}

TEST(HoldAbrDecision, PointLabels) {
  EXPECT_EQ(point_label({1280, 720, 30, 0}), "720p30");
  EXPECT_EQ(point_label({3840, 2160, 120, 0}), "2160p120");
}

}  // namespace
}  // namespace kestrune::app::play::hold

// The stream request and starting bitrate of a play session.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>

#include "app/play/adapt_memory.hpp"
#include "app/play/stream_request.hpp"
#include "app/tests/support/env.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::play {
namespace {

namespace log = core::log;
namespace wire = core::service::wire;
using core::pipeline::VideoCodec;

// Seconds handed to the manual clock. Storing and reading a remembered rate both happen at this
// one instant, so the results don't depend on when the tests run.
constexpr std::uint64_t kNow = 1'800'000'000;
// Shared by remember() and inputs(). The rate is stored under this target and the request is built
// for it, so the two have to stay the same for a remembered rate to come back as a hint.
constexpr std::string_view kTarget = "123 456 789";

wire::DisplayInfo display(std::uint32_t w, std::uint32_t h, bool primary) {
  wire::DisplayInfo d;
  d.width = w;
  d.height = h;
  d.primary = primary;
  return d;
}

// A user folder of its own per test, a clock standing still, and the
// remembered rate written the way the hold task writes it.
struct Fixture {
  // Has to stay declared before vars, whose initializer puts this path into KESTRUNE_HOME; members
  // are initialized in declaration order.
  std::filesystem::path home = testing::test_dir();
  platform::sim::ManualClock clock;
  std::map<std::string, std::string> vars{{"KESTRUNE_HOME", home.string()}};
  Fixture() { clock.set_wall(platform::WallTime(std::chrono::seconds(kNow))); }
  // Called afresh for each store and build, so a test can change vars after constructing the
  // fixture and the next call works from the changed map.
  core::fs::EnvLookup env() const { return testing::env_of(vars); }
  // Call this before build(). It writes through the same environment and clock that build() uses,
  // so the rate travels through the real store and isn't passed in directly.
  void remember(std::uint32_t kbps) { store_adapt_memory(kTarget, kbps, env(), clock); }
  StreamRequestPlan build(const StreamRequestInputs& in) const { return build_stream_request(in, env(), clock); }
};

// A baseline that builds a valid request with neither lan, relayed nor mos set by the helper.
// Tests change just the inputs they are about.
StreamRequestInputs inputs() {
  StreamRequestInputs in;
  in.target = std::string(kTarget);
  // The two ports differ so that swapping video and audio would show in the full request
  // comparison.
  in.video_port = 40000;
  in.audio_port = 40002;
  in.caps.codecs = {"h264", "h265"};
  in.caps.displays = {display(1920, 1080, true)};
  // The first entry is the picked codec. The two lists hold the same codecs in opposite order, so
  // the request check can tell which one becomes decode_codecs: it expects h265 before h264, the
  // order of the first list.
  in.plan = {"h265", {"h265", "h264"}, {"h264", "h265"}};
  in.args.encoder = "auto";
  return in;
}

// Each row is checked twice: once on seed_rates() with the remembered rate passed as an argument,
// and once on a full build that has to find the same rate in the store. A mismatch between the two
// paths therefore fails even if one of them is right.
TEST(StreamRequest, StartingBitrateTable) {
  enum Road { Lan, Relay, Internet };
  struct Case {
    const char* name;
    Road road;
    std::uint32_t relay_cap;
    std::optional<std::string> lan_kbps;
    std::optional<std::uint32_t> remembered;
    // In row order: the clamp, the target that becomes the controller's ceiling, the hint taken
    // from the remembered rate, and the start. Zero in the last place goes with a controller that
    // begins at its ceiling, as in the row with 500.
    SeedRates want;
    std::uint32_t controller_start;  // where the controller begins
  };
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // A relay cap loses a tenth, but not below 2000: 10000 gives 9000, while 2100 would give 1890
  // and becomes 2000. A hint is 60% of the remembered rate, held between 300 and the target: 10000
  // gives 6000, 400 would give 240 and becomes 300, and the largest rate ends at 15000 or 30000.
  // On the local network a hint can raise the start of 20000 (24000 does, 6000 doesn't); over the
  // internet it can lower the start of 4000 (300 does, 6000 doesn't). A rejected KESTRUNE_LAN_KBPS
  // leaves the target at 30000.
  const Case cases[] = {
      {"lan, nothing remembered", Lan, 0, {}, {}, {0, 30000, {}, 20000}, 20000},
      {"lan rate below the floor", Lan, 0, "299", {}, {0, 30000, {}, 20000}, 20000},
      {"lan rate with a plus", Lan, 0, "+500", {}, {0, 500, {}, 0}, 500},
      {"lan rate not a number", Lan, 0, "40k", {}, {0, 30000, {}, 20000}, 20000},
      {"lan rate past 32 bits", Lan, 0, "4294967296", {}, {0, 30000, {}, 20000}, 20000},
      {"lan rate above the start", Lan, 0, "50000", {}, {0, 50000, {}, 20000}, 20000},
      {"relay cap near the floor", Relay, 2100, {}, {}, {2000, 2000, {}, 2000}, 2000},
      {"relay cap keeps a tenth", Relay, 10000, {}, {}, {9000, 9000, {}, 4000}, 4000},
      {"relay without a cap", Relay, 0, {}, {}, {0, 15000, {}, 4000}, 4000},
      {"internet, 10000 remembered", Internet, 0, {}, 10000, {0, 15000, 6000, 4000}, 4000},
      {"internet, 400 remembered", Internet, 0, {}, 400, {0, 15000, 300, 300}, 300},
      {"internet, 500 remembered", Internet, 0, {}, 500, {0, 15000, 300, 300}, 300},
      {"lan, 40000 remembered", Lan, 0, {}, 40000, {0, 30000, 24000, 24000}, 24000},
      {"lan, 10000 remembered", Lan, 0, {}, 10000, {0, 30000, 6000, 20000}, 20000},
      {"internet, the largest rate remembered", Internet, 0, {}, kMax, {0, 15000, 15000, 4000}, 4000},
      {"lan, the largest rate remembered", Lan, 0, {}, kMax, {0, 30000, 30000, 0}, 30000},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.lan_kbps) f.vars["KESTRUNE_LAN_KBPS"] = *c.lan_kbps;
    if (c.remembered) f.remember(*c.remembered);
    auto in = inputs();
    // An Internet row leaves both lan and relayed false; there is no flag of its own for that
    // road.
    in.lan = c.road == Lan;
    in.relayed = c.road == Relay;
    in.relay_cap_kbps = c.relay_cap;

    EXPECT_EQ(seed_rates(in.relayed, in.relay_cap_kbps, in.lan, c.remembered, f.env()), c.want) << c.name;

    // Created before the build so that it sees the build's log lines, and anew for each row, so
    // the count of zero below can't be upset by an earlier row's clamp message.
    log::CaptureSink cap;
    const auto out = f.build(in);
    EXPECT_EQ(out.clamp_kbps, c.want.clamp_kbps) << c.name;
    EXPECT_EQ(out.controller.state().ceiling_kbps, c.want.target_kbps) << c.name;
    EXPECT_EQ(out.controller.state().target_kbps, c.controller_start) << c.name;
    // Without media in the session the host is asked for the clamp or for nothing.
    EXPECT_EQ(out.req.bitrate_kbps, c.want.clamp_kbps) << c.name;
    const auto seeded = cap.find(log::Level::Info, kLogTarget, kLogSeeded);
    // An assertion and not an expectation, because the record is dereferenced right after. A
    // failure here ends the whole test, and the remaining rows don't run.
    ASSERT_TRUE(seeded) << c.name << cap.dump();
    EXPECT_EQ(seeded->field("cap"), std::to_string(c.want.target_kbps)) << c.name;
    EXPECT_EQ(seeded->field("start"), std::to_string(c.controller_start)) << c.name;
    EXPECT_EQ(seeded->field("hint"), c.want.hint_kbps ? std::to_string(*c.want.hint_kbps) : "none") << c.name;
    EXPECT_EQ(seeded->field("lan"), in.lan ? "true" : "false") << c.name;
    // Just the two capped relay rows have a clamp. Without one the message must be missing
    // altogether, not logged with a zero.
    if (c.want.clamp_kbps) {
      const std::string clamp = std::to_string(c.want.clamp_kbps);
      EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kLogClamped, {{"cap_kbps", clamp}, {"req_kbps", clamp}}))
          << c.name << cap.dump();
    } else {
      EXPECT_EQ(cap.count(log::Level::Info, kLogTarget, kLogClamped), 0u) << c.name;
    }
  }
}

TEST(StreamRequest, MediaInTheSessionAsksForTheControllersRate) {
  Fixture f;
  auto in = inputs();
  in.lan = true;
  // This flag switches the requested bitrate from the clamp, which is 0 on an uncapped local
  // network, to the controller's encoder rate. It also turns on media over the session and both
  // fec fields.
  in.mos = true;
  const auto out = f.build(in);
  EXPECT_EQ(out.req.bitrate_kbps, out.controller.state().encoder_kbps);
  EXPECT_EQ(out.req.bitrate_kbps, 20000u);
  EXPECT_TRUE(out.req.media_over_session);
  EXPECT_TRUE(out.req.fec);
  EXPECT_TRUE(out.req.fec_rs);
}

TEST(StreamRequest, EveryFieldOfTheRequest) {
  Fixture f;
  f.vars["KESTRUNE_YUV444"] = "";
  f.vars["KESTRUNE_CURSOR_SC"] = "on";
  auto in = inputs();
  in.lan = true;
  // The quality argument is absent while the flag is true, so the expected latency preset comes
  // from game mode, as in the quality table further down. The same request must also mute the
  // host; the bare case below passes false and expects no muting.
  in.args = {"nvenc", true, std::nullopt, 2, 0x4400012};
  const auto out = f.build(in);

  wire::StreamReq want;
  want.port = 40000;
  want.codec = "h265";
  want.encoder = "nvenc";
  // Zeros leave size and frame rate to the host, because the controller still stands at the first
  // point of its ladder.
  want.width = want.height = want.fps = 0;
  // There is no relay cap to clamp to and no media in the session, so no rate is asked for.
  want.bitrate_kbps = 0;
  want.audio_port = 40002;
  want.transmit_audio = true;
  want.mute_host = true;
  want.game_mode = true;
  want.quality = wire::QualityPreset::latency;
  want.hdr = false;
  want.yuv444 = true;
  want.decode_codecs = {"h265", "h264"};
  want.media_over_session = false;
  want.cursor_external = true;
  want.display_idx = 2;
  want.window_hwnd = 0x4400012;
  want.adapt = std::nullopt;
  want.audio_layout = wire::ChannelLayout::stereo;
  want.loss_recovery = wire::GopMode::normal;
  want.fec = false;
  want.fec_rs = false;
  // One comparison of whole requests, so a field that build_stream_request() starts to fill
  // differently has to be updated in the expected value above as well.
  EXPECT_EQ(out.req, want);

  // Absent arguments: display 0, no window.
  in.args = {"auto", false, std::nullopt, std::nullopt, std::nullopt};
  const auto bare = f.build(in);
  EXPECT_EQ(bare.req.display_idx, 0u);
  EXPECT_FALSE(bare.req.window_hwnd);
  EXPECT_FALSE(bare.req.mute_host);
}

TEST(StreamRequest, QualityHdrAndCursorTables) {
  struct Quality {
    std::optional<std::string> quality;
    bool game_mode;
    wire::QualityPreset want;
  };
  // The names match exactly, without trimming or folding case. "fast" and "hq" win over game mode;
  // anything else counts as absent, and game mode then decides. So "HQ" gives latency with game
  // mode on, and " fast" gives quality with it off.
  const Quality qualities[] = {
      {"fast", false, wire::QualityPreset::latency}, {"hq", true, wire::QualityPreset::quality},
      {"HQ", false, wire::QualityPreset::quality},   {"HQ", true, wire::QualityPreset::latency},
      {std::nullopt, false, wire::QualityPreset::quality}, {std::nullopt, true, wire::QualityPreset::latency},
      {" fast", false, wire::QualityPreset::quality},
  };
  for (const auto& q : qualities) {
    Fixture f;
    auto in = inputs();
    in.args.quality = q.quality;
    in.args.game_mode = q.game_mode;
    EXPECT_EQ(f.build(in).req.quality, q.want) << q.quality.value_or("(none)") << " " << q.game_mode;
  }

  struct Cursor {
    std::optional<std::string> value;
    bool want;
  };
  // Exactly "true", "on" and "1" switch the external cursor on; "TRUE" and "yes" don't.
  const Cursor cursors[] = {{std::nullopt, false}, {"true", true}, {"on", true}, {"1", true},
                            {"yes", false},        {"TRUE", false}, {"", false}};
  for (const auto& c : cursors) {
    Fixture f;
    if (c.value) f.vars["KESTRUNE_CURSOR_SC"] = *c.value;
    EXPECT_EQ(f.build(inputs()).req.cursor_external, c.want) << c.value.value_or("(unset)");
  }

  struct Hdr {
    bool preference;
    std::optional<std::string> env;
    bool want;
  };
  // Unlike the cursor variable, KESTRUNE_HDR counts by being set, whatever it holds: even "0"
  // turns HDR on with the preference off.
  const Hdr hdrs[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {false, "", true}, {false, "0", true}};
  for (const auto& h : hdrs) {
    Fixture f;
    if (h.env) f.vars["KESTRUNE_HDR"] = *h.env;
    auto in = inputs();
    in.hdr_preference = h.preference;
    EXPECT_EQ(f.build(in).req.hdr, h.want) << h.preference << " " << h.env.value_or("(unset)");
  }
}

TEST(StreamRequest, HostDisplaySizeSeedsTheLadder) {
  struct Case {
    std::vector<wire::DisplayInfo> displays;
    std::string native;
  };
  // The first display marked primary gives the size, wherever it stands in the list. With none
  // marked the first entry is used, and with no displays the size stays 0x0.
  const Case cases[] = {
      {{display(1920, 1080, false), display(2560, 1440, true)}, "2560x1440"},
      {{display(1280, 720, false), display(2560, 1440, false)}, "1280x720"},
      {{display(1280, 720, true), display(2560, 1440, true)}, "1280x720"},
      {{}, "0x0"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto in = inputs();
    in.caps.displays = c.displays;
    log::CaptureSink cap;
    const auto out = f.build(in);
    const auto seeded = cap.find(log::Level::Info, kLogTarget, kLogSeeded);
    ASSERT_TRUE(seeded);
    EXPECT_EQ(seeded->field("native"), c.native);
    // The controller puts the stream's own size first (1920×1080 for 0×0).
    const auto& first = out.controller.state().ladder.front();
    EXPECT_EQ(std::to_string(first.width) + "x" + std::to_string(first.height),
              c.native == "0x0" ? "1920x1080" : c.native);
  }
}

TEST(StreamRequest, RequestedPointIsZeroOnlyAtTheFirstPoint) {
  // A 4K host at the lowest start steps the controller down its ladder; a
  // full-rate start on the local network keeps the first point and lets the
  // host keep its size.
  for (const std::uint32_t remembered : {400u, 100000u}) {
    Fixture f;
    f.remember(remembered);
    auto in = inputs();
    in.caps.displays = {display(3840, 2160, true)};
    in.lan = remembered == 100000u;
    in.mos = true;
    log::CaptureSink cap;
    const auto out = f.build(in);
    const auto& st = out.controller.state();
    const auto& p = out.controller.point();
    // Compared with the ladder's own first entry, so the test doesn't depend on which lower point
    // the controller picks for the slow start.
    const bool first = p == st.ladder.front();
    EXPECT_EQ(first, remembered == 100000u) << remembered;
    EXPECT_EQ(out.req.width, first ? 0 : p.width);
    EXPECT_EQ(out.req.height, first ? 0 : p.height);
    EXPECT_EQ(out.req.fps, first ? 0 : p.fps);
    EXPECT_EQ(out.req.bitrate_kbps, st.encoder_kbps);

    // Rebuilds the logged list text by hand: quoted points in brackets, with a comma and a space
    // before each one but the first, such as ["1080p60", "720p30"]. The spacing has to match the
    // log field exactly.
    std::string ladder = "[";
    for (std::size_t i = 0; i < st.ladder.size(); ++i) {
      ladder += (i ? ", \"" : "\"") + format_point(st.ladder[i]) + "\"";
    }
    ladder += "]";
    EXPECT_TRUE(cap.contains(log::Level::Info, kLogTarget, kLogSeeded,
                             {{"point", format_point(p)},
                              {"ladder", ladder},
                              {"req_w", std::to_string(out.req.width)},
                              {"req_h", std::to_string(out.req.height)},
                              {"req_fps", std::to_string(out.req.fps)},
                              {"req_kbps", std::to_string(out.req.bitrate_kbps)}}))
        << cap.dump();
  }
}

TEST(StreamRequest, CodecKindAndPointText) {
  struct Case {
    std::string_view codec;
    VideoCodec want;
  };
  // Outer blanks and case are ignored, but a blank inside the name is not, so "a v1" isn't AV1.
  // Unknown and empty names fall back to H.264.
  const Case cases[] = {
      {"av1", VideoCodec::Av1},   {" AV1\t", VideoCodec::Av1},   {"hevc", VideoCodec::Hevc},
      {"H265", VideoCodec::Hevc}, {"HeVc ", VideoCodec::Hevc},   {"h264", VideoCodec::H264},
      {"", VideoCodec::H264},     {"vp9", VideoCodec::H264},     {"a v1", VideoCodec::H264},
  };
  for (const auto& c : cases) EXPECT_EQ(codec_kind(c.codec), c.want) << c.codec;
  // The text is made of height and frame rate; width and bitrate don't appear in it.
  EXPECT_EQ(format_point({1920, 1080, 60, 8000}), "1080p60");
  EXPECT_EQ(format_point({1280, 720, 30, 0}), "720p30");

  // The picked codec reaches the controller: AV1 needs less for the same point.
  Fixture f;
  auto in = inputs();
  in.plan.picked = "h264";
  const auto h264 = f.build(in).controller.state().ladder.front().min_kbps;
  in.plan.picked = "av1";
  const auto av1 = f.build(in).controller.state().ladder.front().min_kbps;
  // Both builds share the same display, so the first points differ by codec alone. If the picked
  // codec didn't reach the controller, the two minimums would be equal and this strict comparison
  // would fail.
  EXPECT_LT(av1, h264);
}

}  // namespace
}  // namespace kestrune::app::play

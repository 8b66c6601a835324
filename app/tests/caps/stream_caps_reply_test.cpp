// The host's capability reply and its feature words, and the window list,
// against the startup record, stand-in ffmpeg and a private X server.

#include <gtest/gtest.h>

#include "app/caps/stream_caps_reply.hpp"
#include "caps/fake_tools.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "support/env.hpp"

namespace kestrune::app::caps {
namespace {

using testing::FakeFfmpeg;
using testing::listing_of;
namespace log = core::log;
using Words = std::vector<std::string>;

// The word list in the exact order the reply must carry it, since the vectors are compared element
// by element. The last two words are the ones file_features() returns, and they are missing when
// no_files is set.
const Words kEight = {"mos", "nack", "fec", "fec_rs", "webrtc", "clip", "drop", "drag-out"};

// With a record given, codecs and families come from it. Codecs are expected in the order av1,
// h265, h264, whatever order the record has. A software entry adds h264 only, so software with
// h264, h265 and av1 still gives just h264, and an empty record gives h264 with software.
TEST(StreamCapsReplyTest, FromTheStartupRecord) {
  const struct {
    std::string name;
    std::vector<EncoderCap> encoders;
    Words codecs;
    Words families;
  } cases[] = {
      {"only software h264", {{"software", "ffmpeg", {"h264"}}}, {"h264"}, {"software"}},
      {"nvenc with three codecs",
       {{"nvenc", "ffmpeg", {"h264", "h265", "av1"}}, {"software", "ffmpeg", {"h264", "h265", "av1"}}},
       {"av1", "h265", "h264"},
       {"nvenc", "software"}},
      {"software av1 adds nothing", {{"software", "ffmpeg", {"h264", "h265", "av1"}}}, {"h264"}, {"software"}},
      {"hardware h265 only", {{"vaapi", "ffmpeg", {"h264", "h265"}}}, {"h265", "h264"}, {"vaapi"}},
      {"no entries", {}, {"h264"}, {"software"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    CapsInputs in;
    in.record = LocalCaps{"linux", c.encoders, {}};
    // No ffmpeg is at this path, so the nvenc and vaapi rows can pass only on what the record
    // says.
    in.probe.ffmpeg = "/nonexistent/ffmpeg";
    const auto caps = stream_caps_reply(in);
    EXPECT_EQ(caps.codecs, c.codecs);
    EXPECT_EQ(caps.encoders, c.families);
    EXPECT_EQ(caps.features, kEight);
    EXPECT_EQ(logs.count(log::Level::Info, kHostTarget, kCapsReplyLog), 0u);
  }
}

TEST(StreamCapsReplyTest, ProbedLiveWithoutARecord) {
  const struct {
    std::string name;
    std::vector<std::string> listed;
    std::vector<std::string> passing;
    std::string host_encoder;
    Words codecs;
    Words families;
  } cases[] = {
      {"no ffmpeg", {}, {}, "auto", {"h264"}, {"software"}},
      {"software only", {"libx264", "libx265", "libsvtav1"}, {"libx264", "libx265", "libsvtav1"}, "auto", {"h264"},
       {"software"}},
      {"vaapi with h265", {"h264_vaapi", "hevc_vaapi", "av1_vaapi", "libx264"}, {"h264_vaapi", "hevc_vaapi"}, "auto",
       {"h265", "h264"}, {"vaapi", "software"}},
      {"a failing amf falls to qsv with av1", {"h264_amf", "h264_qsv", "av1_qsv"}, {"h264_qsv", "av1_qsv"}, "amf",
       {"av1", "h264"}, {"qsv", "software"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference is the row's index, which gives each row its own folder. It works
    // only because `c` is a reference into `cases`.
    const auto dir = app::testing::test_dir() / std::to_string(&c - cases);
    FakeFfmpeg fake(dir, listing_of(c.listed), c.passing);
    // A new cache per row, so that no row is answered from another row's probe results.
    process::ProbeCache cache;
    CapsInputs in;
    in.probe = fake.context(cache);
    if (c.listed.empty()) in.probe.ffmpeg = (dir / "missing").string();
    in.host_encoder = c.host_encoder;
    log::CaptureSink logs;
    const auto caps = stream_caps_reply(in);
    EXPECT_EQ(caps.codecs, c.codecs);
    EXPECT_EQ(caps.encoders, c.families);
    // One log entry per live probe, where the test with a record expects none.
    EXPECT_EQ(logs.count(log::Level::Info, kHostTarget, kCapsReplyLog), 1u) << logs.dump();
  }
}

TEST(StreamCapsReplyTest, FeatureWords) {
  int tunnel_asks = 0;
  const auto sources = [&](bool terminal, bool guest, bool tunnels) {
    FeatureSources s;
    s.terminal_allowed = [terminal] { return terminal; };
    s.is_guest = [guest] { return guest; };
    // The counter is shared by reference among the sources built here, so it is set back to zero
    // before each row.
    s.tunnels_load = [&tunnel_asks, tunnels] {
      ++tunnel_asks;
      return tunnels;
    };
    return s;
  };
  // `w` is taken by value, so kEight itself stays unchanged.
  const auto plus = [](Words w, const Words& more) {
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  const struct {
    std::string name;
    FeatureSources s;
    bool no_files;
    Words expected;
  } cases[] = {
      {"defaults: the eight words", default_feature_sources(), false, kEight},
      {"terminal allowed", sources(true, false, false), false, plus(kEight, {"terminal"})},
      {"terminal and forward", sources(true, false, true), false, plus(kEight, {"terminal", "forward"})},
      {"no files keeps forward", sources(true, false, true), true,
       {"mos", "nack", "fec", "fec_rs", "webrtc", "clip", "forward"}},
      {"a guest never forwards", sources(false, true, true), false, kEight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_asks = 0;
    EXPECT_EQ(host_features(c.s, c.no_files), c.expected);
    // This row's tunnels would load, so the missing word alone shows the guest rule. The zero
    // count also shows that a guest's tunnels are not even asked about.
    if (c.name == "a guest never forwards") {
      EXPECT_EQ(tunnel_asks, 0);
    }
  }
  EXPECT_EQ(base_features(), kEight);
  EXPECT_EQ(file_features(), (Words{"drop", "drag-out"}));
}

TEST(StreamCapsReplyTest, DisplaysComeFromTheProvider) {
  CapsInputs in;
  in.record = LocalCaps{"linux", {}, {}};
  in.no_files = true;
  in.displays = [] { return std::vector<DisplayInfo>{{0, "screen", 800, 600, true, {{800, 600}}, false}}; };
  const auto caps = stream_caps_reply(in);
  ASSERT_EQ(caps.displays.size(), 1u);
  EXPECT_EQ(caps.displays[0].name, "screen");
  EXPECT_EQ(caps.features, (Words{"mos", "nack", "fec", "fec_rs", "webrtc", "clip"}));
}

// Four windows are made and one may remain: a title of blanks, an owner and an unmapped state each
// keep a window off the list.
TEST(WindowListTest, KeepsTitledTopLevelWindowsOnly) {
  auto server = kestrune::testing::Xvfb::start({.width = 800, .height = 600});
  if (!server) GTEST_SKIP() << server.error();
  auto client = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(client);
  const auto titled = client->create_window(10, 10, 200, 100, {.title = "Notes"});
  ASSERT_NE(titled, 0u);
  ASSERT_NE(client->create_window(20, 20, 200, 100, {.title = "   "}), 0u);
  ASSERT_NE(client->create_window(30, 30, 120, 80, {.title = "Dialog", .owner = titled}), 0u);
  ASSERT_NE(client->create_window(40, 40, 120, 80, {.title = "Hidden", .mapped = false}), 0u);
  // The list is read through a separate window system object, so the server must have handled the
  // requests above before it looks.
  client->sync();
  auto windows = platform::capture::x11_window_system((*server)->display_name());
  const auto list = list_top_windows(*windows);
  // Fatal on purpose: the lines below read list[0].
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hwnd, static_cast<std::int64_t>(titled));
  EXPECT_EQ(list[0].title, "Notes");
}

}  // namespace
}  // namespace kestrune::app::caps

// The SDP file, the viewer program's and the fallback player's command
// lines, and the pace switch.

#include <gtest/gtest.h>

#include <string>

#include "app/viewer/viewer_program.hpp"
#include "support/env.hpp"

namespace kestrune::app::play {
namespace {

// Checks the whole text byte for byte, so the order of the lines and the CRLF after each one count
// as much as their content.
TEST(ViewerProgramTest, TheSdpTextByCodecAndRoad) {
  const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Kestrune\r\n";
  struct Case {
    const char* codec;
    const char* rtpmap;
    bool fmtp;
  };
  // Codec names match by exact lower case: "hevc" and "h265" both give H265/90000, while "HEVC",
  // "vp9" and the empty name fall back to H264/90000. The fmtp line goes with the H264 map only,
  // so the fallback carries it too.
  const Case cases[] = {{"h264", "H264/90000", true}, {"av1", "AV1/90000", false}, {"hevc", "H265/90000", false},
                        {"h265", "H265/90000", false}, {"HEVC", "H264/90000", true}, {"H265", "H264/90000", true},
                        {"vp9", "H264/90000", true},   {"", "H264/90000", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    std::string want = head + "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 50000 RTP/AVP 96\r\na=rtpmap:96 " + c.rtpmap + "\r\n";
    if (c.fmtp) want += "a=fmtp:96 packetization-mode=1\r\n";
    EXPECT_EQ(sdp_text(50000, c.codec), want);
  }
  EXPECT_EQ(sdp_text(50000, "h264", MediaSource{"192.0.2.7"}),
            head +
                "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 50000 RTP/AVP 96\r\n"
                "a=source-filter: incl IN IP4 * 192.0.2.7\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1\r\n");
}

TEST(ViewerProgramTest, WriteSdpPutsTheTextIntoAPrivateVideoFile) {
  const auto root = testing::test_dir();
  private_tmp::Folder folder(testing::env_of({{"KESTRUNE_HOME", root.string()}}));
  auto path = write_sdp(50000, "av1", {}, folder);
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(path->filename().string().starts_with("video-"));
  EXPECT_EQ(path->extension(), ".sdp");
  // The {} given as the source above must mean the same as leaving it out, since the file is
  // compared with the two-argument text.
  EXPECT_EQ(testing::slurp(*path), sdp_text(50000, "av1"));
}

TEST(ViewerProgramTest, TheRendererCommandLine) {
  // The window id is written as lower-case hex without padding: 6699 is 0x1a2b.
  EXPECT_EQ(renderer_command_line("/t/video-1.sdp", 6699, false, false),
            (std::vector<std::string>{"/t/video-1.sdp", "--wid", "0x1a2b", "--mode", "remote", "--pace", "off"}));
  EXPECT_EQ(renderer_command_line("a.sdp", 0x200000a, true, true),
            (std::vector<std::string>{"a.sdp", "--wid", "0x200000a", "--mode", "game", "--pace", "on"}));
}

TEST(ViewerProgramTest, ThePaceSwitch) {
  EXPECT_TRUE(pace_from_env(testing::env_of({})));
  struct Case {
    const char* value;
    bool on;
  };
  // Only the exact spellings "true", "on" and "1" switch pacing on. A set but empty value is off,
  // unlike an unset one, and a byte that is not valid UTF-8 counts as on.
  const Case cases[] = {{"true", true}, {"on", true},   {"1", true},   {"off", false}, {"TRUE", false},
                        {"ON", false},  {"yes", false}, {"0", false},  {"", false},    {"false", false},
                        {"\xff", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(pace_from_env(testing::env_of({{std::string(kPaceEnv), c.value}})), c.on) << c.value;
  }
}

TEST(ViewerProgramTest, TheFallbackCommandLineHasItsFixedArgumentsInOrder) {
  const std::vector<std::string> fixed = {
      "-hide_banner", "-loglevel", "error",     "-protocol_whitelist", "file,rtp,udp", "-fflags",   "nobuffer",
      "-flags",       "low_delay", "-framedrop", "-avioflags",         "direct",       "-probesize", "32",
      "-analyzeduration", "0",     "-sync",     "ext",                 "-an",          "-x",        "1280",
      "-y",           "720",       "-autoexit", "-window_title",       "Kestrune"};
  // A missing comma would silently join two neighbouring literals into one argument; the count
  // catches that slip in the list itself.
  ASSERT_EQ(fixed.size(), 26u);
  auto with = fixed;
  // The hardware option goes between the fixed arguments and -i, and the SDP path stays last in
  // both forms.
  with.insert(with.end(), {"-hwaccel", "auto", "-i", "s.sdp"});
  auto without = fixed;
  without.insert(without.end(), {"-i", "s.sdp"});
  EXPECT_EQ(fallback_command_line("s.sdp", true), with);
  EXPECT_EQ(fallback_command_line("s.sdp", false), without);
}

}  // namespace
}  // namespace kestrune::app::play

/*
 * Runs the viewer's command-line and SDP readers over tables of input text and compares the fields
 * they return. Text the parsers cannot use gives a default rather than an error: handle 0, port 0,
 * H.264 or the loopback address. Only reading from a file can fail, and the last test covers that
 * with real files in a scratch directory. The other tests work on strings in memory. Failed table
 * checks print their input, which identifies the row.
 */
#include <gtest/gtest.h>

#include "kestrune-render/win/viewer_args.hpp"
#include "common/testing/process.hpp"

namespace kestrune::render::win {
namespace {

TEST(ViewerArgs, WindowHandleTexts) {
  // The sign is accepted after the 0x prefix but not before it: "0x+2a" is 42 while "+0x2A" is 0.
  // Surrounding white space is dropped, but trailing letters spoil the whole number. The largest
  // 64-bit value passes and one more gives 0, neither wrapped nor clamped.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0x2A", 42}, {"0X2a", 42}, {"42", 42}, {"+42", 42}, {" 0x2A ", 42}, {"\t42\n", 42}, {"0x+2a", 42},
      {"0x", 0},    {"12abc", 0}, {"-5", 0},  {"", 0},     {"+", 0},       {"0xg1", 0},   {"+0x2A", 0},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"0x10000000000000000", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_window_handle(text), want) << "'" << text << "'";
}

TEST(ViewerArgs, Scan) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t wid;
    std::optional<std::string> path;
  };
  // An option that takes a value consumes the next argument whatever it looks like, so "--mode
  // s.sdp" leaves no path. The unknown "--verbose" consumes nothing. The first free argument
  // becomes the path, even when it is empty or "-". The last --wid decides, so 5 followed by
  // "junk" ends as 0.
  const std::vector<Case> cases = {
      {{"--pace", "on", "--mode", "game", "--wid", "0x10", "s.sdp"}, 16, "s.sdp"},
      {{"--mode", "s.sdp", "--wid", "0x10"}, 16, std::nullopt},
      {{"--verbose", "s.sdp", "--wid", "7"}, 7, "s.sdp"},
      {{"-", "--wid", "7"}, 7, "-"},
      {{"", "x.sdp"}, 0, ""},
      {{"a.sdp", "b.sdp", "--wid"}, 0, "a.sdp"},
      {{"--wid", "5", "--wid", "junk", "p"}, 0, "p"},
      {{"--wid", "0x10"}, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    const ViewerArgs a = parse_viewer_args(c.args);
    EXPECT_EQ(a.parent_window, c.wid) << ::testing::PrintToString(c.args);
    EXPECT_EQ(a.sdp_path, c.path) << ::testing::PrintToString(c.args);
  }
  // This list starts with the program name, unlike the ones above, where a leading name would be
  // taken as the path. The flag must match as a whole argument.
  EXPECT_TRUE(wants_probe(std::vector<std::string>{"kestrune-render", "--wid", "1", "--probe", "s.sdp"}));
  EXPECT_FALSE(wants_probe(std::vector<std::string>{"kestrune-render", "--probe=1"}));
}

TEST(Sdp, Lines) {
  struct Case {
    std::string text;
    std::uint16_t port;
    VideoCodec codec;
  };
  // A later m=video line replaces the port only if it has a port word, so 6000 survives a bare
  // "m=video". 70000 exceeds 16 bits and gives 0. Repeated spaces are skipped before a port, but
  // after "rtpmap:96" a second space makes the encoding name empty, which means H.264. Payload
  // type 97 is ignored.
  const std::vector<Case> cases = {
      {"m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n", 5004, VideoCodec::H264},
      {"m=video +5004 RTP/AVP 96\r\na=rtpmap:96 hevc/90000\r\n", 5004, VideoCodec::Hevc},
      {"m=video 70000 RTP/AVP 96\na=rtpmap:96 av1/90000", 0, VideoCodec::Av1},
      {"m=video word RTP/AVP 96\n", 0, VideoCodec::H264},
      {"m=video 6000\nm=video\n", 6000, VideoCodec::H264},
      {"m=video 6000\nm=video  \n", 6000, VideoCodec::H264},
      {"m=video   7000 RTP\n", 7000, VideoCodec::H264},
      {"a=rtpmap:96  H265/90000\n", 0, VideoCodec::H264},
      {"a=rtpmap:96 H265/90000\na=rtpmap:97 AV1/90000\n", 0, VideoCodec::Hevc},
      {"a=rtpmap:96 H265/90000\na=rtpmap:96 \n", 0, VideoCodec::H264},
      {"a=rtpmap:96 vp8/90000\n", 0, VideoCodec::H264},
      {"v=0\nc=IN IP4 127.0.0.1\n", 0, VideoCodec::H264},
      {"M=video 5004\n", 0, VideoCodec::H264},
      {"m=video 5004\nm=video 6006\n", 6006, VideoCodec::H264},
  };
  for (const auto& c : cases) {
    const SdpInfo s = parse_sdp_text(c.text);
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.codec, c.codec) << c.text;
  }
}

// An encoding this viewer cannot decode is named so the start can refuse
// it; the codec reads as the reader always read it.
TEST(Sdp, AnEncodingThatCannotBeDecodedIsNamed) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a=rtpmap:96 VP8/90000\n", "VP8/90000"},
      {"a=rtpmap:96 vp9/90000 extra\n", "vp9/90000"},
      {"a=rtpmap:96 H264/90000\n", std::nullopt},
      {"a=rtpmap:96 h264/90000\n", std::nullopt},
      {"a=rtpmap:96 H265/90000\n", std::nullopt},
      {"a=rtpmap:96 hevc/90000\n", std::nullopt},
      {"a=rtpmap:96 AV1/90000\n", std::nullopt},
      // Nothing named: H.264, as the reader always took it.
      {"a=rtpmap:96 \n", std::nullopt},
      {"a=rtpmap:96  VP8/90000\n", std::nullopt},
      {"a=rtpmap:97 VP8/90000\n", std::nullopt},
      // The last rtpmap line wins.
      {"a=rtpmap:96 VP8/90000\na=rtpmap:96 H264/90000\n", std::nullopt},
      {"a=rtpmap:96 H264/90000\na=rtpmap:96 VP8/90000\n", "VP8/90000"},
      {"v=0\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const SdpInfo s = parse_sdp_text(text);
    EXPECT_EQ(s.unknown_encoding, want) << text;
    // The codec alone cannot reveal an unsupported stream, because it still reads H.264; callers
    // have to look at unknown_encoding.
    if (want) {
      EXPECT_EQ(s.codec, VideoCodec::H264) << text;
    }
  }
}

TEST(Sdp, ConnectionAddressAndSourceFilter) {
  using platform::IpAddress;
  const IpAddress loopback = IpAddress::loopback_v4();
  const IpAddress any = IpAddress::any_v4();
  // Both source addresses come from ranges reserved for documentation.
  const IpAddress host = IpAddress::v4(192, 0, 2, 7);
  const IpAddress other = IpAddress::v4(198, 51, 100, 9);
  struct Case {
    std::string text;
    IpAddress address;
    std::vector<IpAddress> sources;
  };
  // A filter counts when its destination is * or equals the connection address, which may only be
  // known after later lines. Sources from several matching filters are appended in line order. A
  // filter that is not applied leaves the list empty, just as having no filter does.
  const std::vector<Case> cases = {
      {"v=0\nm=video 5004 RTP/AVP 96\n", loopback, {}},
      {"c=IN IP4 127.0.0.1\r\n", loopback, {}},
      {"c=IN IP4 0.0.0.0\r\n", any, {}},
      {"c=IN IP4 0.0.0.0\r\na=source-filter: incl IN IP4 * 192.0.2.7\r\n", any, {host}},
      // The filter may come first; its destination may name the address.
      {"a=source-filter: incl IN IP4 0.0.0.0 192.0.2.7 198.51.100.9\nc=IN IP4 0.0.0.0\n", any, {host, other}},
      {"c=IN IP4 0.0.0.0\na=source-filter: incl IN IP4 10.1.1.1 192.0.2.7\n", any, {}},
      {"c=IN IP4 0.0.0.0\na=source-filter: incl IN IP4 * 192.0.2.7\na=source-filter: incl IN IP4 * 198.51.100.9\n",
       any, {host, other}},
      {"c=IN IP4 0.0.0.0\na=source-filter: excl IN IP4 * 192.0.2.7\n", any, {}},
      {"c=IN IP4 0.0.0.0\na=source-filter: incl IN IP6 * ::1\n", any, {}},
      {"c=IN IP4 0.0.0.0\na=source-filter:incl IN IP4 * 192.0.2.7\n", any, {}},
      {"c=IN IP4 224.2.1.1/127\n", IpAddress::v4(224, 2, 1, 1), {}},
      // The session line first, the media line last: the last one wins.
      {"c=IN IP4 0.0.0.0\nm=video 5004 RTP/AVP 96\nc=IN IP4 127.0.0.1\n", loopback, {}},
      // Nothing we can bind: the loopback default stays.
      {"c=IN IP6 ::1\n", loopback, {}},
      {"c=IN IP4 host.example\n", loopback, {}},
      {"c=IN IP4\n", loopback, {}},
      {"c=IN  IP4 0.0.0.0\n", any, {}},
  };
  for (const auto& c : cases) {
    const SdpInfo s = parse_sdp_text(c.text);
    EXPECT_EQ(s.address, c.address) << c.text;
    EXPECT_EQ(s.sources, c.sources) << c.text;
  }
}

TEST(Sdp, FileErrors) {
  const std::string dir = testing::scratch_dir("sdp-files");
  auto missing = parse_sdp_file(dir + "/none.sdp");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // These two bytes never occur in valid UTF-8. The read has to fail even though a usable port
  // comes before them.
  testing::write_file(dir + "/bad.sdp", "m=video 5004 \xff\xfe\n");
  EXPECT_FALSE(parse_sdp_file(dir + "/bad.sdp").ok());

  EXPECT_EQ(parse_sdp_file(dir).error(), std::string(kSdpNotRegular));
  // This device never reaches an end of file, so it has to be refused for its kind and not by
  // reading it through.
  EXPECT_EQ(parse_sdp_file("/dev/zero").error(), std::string(kSdpNotRegular));
  testing::write_file(dir + "/big.sdp", std::string(kMaxSdpBytes + 1, '\n'));
  EXPECT_EQ(parse_sdp_file(dir + "/big.sdp").error(), std::string(kSdpTooLarge));
  // The last line is 11 bytes, making the file kMaxSdpBytes - 1 long. Getting port 7 shows that it
  // was read to its end.
  testing::write_file(dir + "/full.sdp", std::string(kMaxSdpBytes - 12, '\n') + "m=video 7 \n");
  EXPECT_EQ(parse_sdp_file(dir + "/full.sdp").value().port, 7);

  testing::write_file(dir + "/ok.sdp", "m=video 5006 RTP/AVP 96\r\na=rtpmap:96 AV1/90000\r\n");
  auto ok = parse_sdp_file(dir + "/ok.sdp");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->port, 5006);
  EXPECT_EQ(ok->codec, VideoCodec::Av1);
}

}  // namespace
}  // namespace kestrune::render::win

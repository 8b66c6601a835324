// ffmpeg as an independent receiver: access units that libx264 / libx265
// encoded, packetised and paced by us, must decode to every frame.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kestrune-capture/rtp/destination.hpp"
#include "kestrune-capture/rtp/nal_units.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"

namespace kestrune::capture::rtp {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::run_shell;
using testing::shell_quote;

constexpr int kFrames = 12;

// Access units of an Annex B file whose every unit opens with a delimiter.
std::vector<Bytes> split_at_delimiters(const Bytes& stream, VideoCodec codec) {
  const NalUnits units = split_annexb(stream);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint8_t h = stream[units[i].start];
    const bool aud = codec == VideoCodec::H264 ? (h & 0x1F) == 9 : ((h >> 1) & 0x3F) == 35;
    if (aud || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), {0, 0, 0, 1});
    out.back().insert(out.back().end(), stream.begin() + units[i].start,
                      stream.begin() + units[i].start + units[i].length);
  }
  return out;
}

struct CodecCase {
  VideoCodec codec;
  const char* encoder;
  const char* params_flag;
  const char* format;
  const char* rtpmap;
};

class FfmpegSink : public ::testing::TestWithParam<CodecCase> {};

TEST_P(FfmpegSink, DecodesEveryFrameWeSend) {
  if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const CodecCase c = GetParam();
  const std::string dir = testing::scratch_dir(std::string("ffmpeg-sink-") + c.format);
  const std::string es = dir + "/stream." + c.format;
  ASSERT_EQ(run_shell("timeout 60 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                      "testsrc=size=320x240:rate=30 -frames:v " +
                      std::to_string(kFrames) + " -pix_fmt yuv420p -bf 0 -c:v " + c.encoder + " " + c.params_flag +
                      " aud=1 -f " + c.format + " " + shell_quote(es) + " 2>" + shell_quote(dir + "/encode.log")),
            0)
      << read_file(dir + "/encode.log");
  const std::string raw = read_file(es);
  const auto units = split_at_delimiters(Bytes(raw.begin(), raw.end()), c.codec);
  ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));

  const std::uint16_t port = testing::free_rtp_port();
  ASSERT_NE(port, 0);
  const std::string sdp = dir + "/stream.sdp";
  testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=kestrune\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                               std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 " + c.rtpmap +
                               "/90000\na=fmtp:96 packetization-mode=1\n");
  const std::string frames = dir + "/frames.txt";
  // The reader waits 5 s for a datagram: a sender stalled on a loaded machine
  // is no end of stream. Some ffmpeg builds never take a silent input for its
  // end, so the reader stops at the last frame, decoding on one thread so that
  // no frame waits in its pipeline.
  auto receiver = std::async(std::launch::async, [&] {
    return run_shell("timeout 90 ffmpeg -hide_banner -loglevel error -nostdin -y -protocol_whitelist file,udp,rtp "
                     "-listen_timeout 5 -threads 1 -i " +
                     shell_quote(sdp) + " -frames:v " + std::to_string(kFrames) +
                     " -fps_mode passthrough -f framecrc " + shell_quote(frames) + " 2>" +
                     shell_quote(dir + "/decode.log"));
  });
  // ffmpeg holds the port once it listens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testing::udp_port_bound(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(testing::udp_port_bound(port)) << "ffmpeg did not start listening";

  {
    auto sender = RtpSender::spawn(*resolve_dest("rtp://127.0.0.1:" + std::to_string(port)), c.codec, 30,
                                   std::make_shared<BitrateCell>(5000));
    ASSERT_TRUE(sender.ok()) << sender.error().to_string();
    std::uint32_t ts = 0;
    for (const auto& au : units) {
      sender->send(au, ts);
      ts += 3000;
      std::this_thread::sleep_for(33ms);
    }
  }
  receiver.wait();
  const std::string listing = read_file(frames);
  int decoded = 0;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    auto end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    if (end > pos && listing[pos] != '#') ++decoded;
    pos = end + 1;
  }
  EXPECT_EQ(decoded, kFrames) << read_file(dir + "/decode.log");
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegSink,
                         ::testing::Values(CodecCase{VideoCodec::H264, "libx264", "-x264-params", "h264", "H264"},
                                           CodecCase{VideoCodec::Hevc, "libx265", "-x265-params", "hevc", "H265"}),
                         [](const auto& info) { return std::string(info.param.format); });

}  // namespace
}  // namespace kestrune::capture::rtp

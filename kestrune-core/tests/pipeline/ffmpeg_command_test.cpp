// The built command lines run by the real ffmpeg: the probes, a screen of a
// private X server encoded to RTP and decoded by a second ffmpeg, Opus over
// RTP to a socket of ours, and the codec choice from this build's listing.
// Every address is 127.0.0.1; every run is bounded.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/pipeline/command.hpp"
#include "platform/udp.hpp"

namespace kestrune::core::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

// Words of ffmpeg's own, from its refusal of surround Opus over RTP.
constexpr std::string_view kMultistreamRefusal = "Multistream opus not supported in RTP";

// An upper bound, not a wait. Runs that should end by themselves return sooner, and the tests that
// use it count reaching it as a failure.
constexpr auto kRunLimit = 60s;
// A probe that is still running after this has hung (the AV1 one does here).
constexpr auto kHangLimit = 5s;
// Handed to Child::stop once a run has passed its limit. A process that ignores SIGTERM, as the
// AV1 probe does, costs this on top of the limit, so about 5.5 s there.
constexpr auto kKillGrace = 500ms;

// Asked first by every test here, so a machine without ffmpeg reports skips, not failures.
bool have_ffmpeg() { return testing::have_program("ffmpeg"); }

// Command keeps the program apart from its arguments, while Child::spawn takes one list whose
// first element is the program: "ffmpeg" with {"-i", "x"} becomes {"ffmpeg", "-i", "x"}.
std::vector<std::string> argv_of(const Command& cmd) {
  std::vector<std::string> argv = {cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  return argv;
}

// Tells three outcomes apart: no status means the child never started, a status with ended set
// means it finished in time, and a status without ended means it was stopped at the limit.
struct RunEnd {
  bool ended = false;       // by itself, within the limit
  std::optional<int> status;  // the wait status once reaped
  // False for a child that never started and for one killed by a signal. It does not look at
  // ended, so callers that care about the limit test both.
  bool succeeded() const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }
};

// Runs to its end or to the limit; past the limit it is ended, in the end by SIGKILL.
RunEnd run_bounded(const std::vector<std::string>& argv, const std::string& log, std::chrono::milliseconds limit) {
  testing::Child child = testing::Child::spawn(argv, {}, log);
  // The empty RunEnd has no status, which describe() reports as "not started".
  if (!child.running()) return {};
  RunEnd end;
  end.ended = child.wait_exit(limit);
  // The status is read only after this, because it exists only once the child has been reaped,
  // whether by wait_exit or by stop.
  if (!end.ended) child.stop(kKillGrace);
  end.status = child.wait_status();
  return end;
}

// Text for failure messages. A run that fails in time reads "ended by itself, exit 1"; one killed
// past its limit reads "ended at the limit, signal 9".
std::string describe(const RunEnd& e) {
  if (!e.status) return "not started";
  const int s = *e.status;
  std::string out = e.ended ? "ended by itself, " : "ended at the limit, ";
  if (WIFEXITED(s)) return out + "exit " + std::to_string(WEXITSTATUS(s));
  // A reaped child has either exited or died by a signal, so WTERMSIG is meaningful once WIFEXITED
  // is false.
  return out + "signal " + std::to_string(WTERMSIG(s));
}

// Tests only that the paths exist, not that they can be opened. Either one is enough for the
// hardware test to skip, since its commands might then succeed.
bool machine_has_gpu_devices() { return ::access("/dev/dri", F_OK) == 0 || ::access("/dev/nvidia0", F_OK) == 0; }

TEST(FfmpegProbe, SoftwareH264AndHevcSucceed) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("ffmpeg-probe-software");
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    const auto cmd = encoder_probe_args(EncoderBackend::Software, codec, "");
    ASSERT_TRUE(cmd);
    // One log per codec, so the second run does not overwrite the output of the first.
    const std::string log = dir + "/probe" + std::to_string(static_cast<int>(codec)) + ".log";
    const RunEnd end = run_bounded(argv_of(*cmd), log, kRunLimit);
    EXPECT_TRUE(end.ended && end.succeeded()) << describe(end) << "\n" << read_file(log);
  }
}

// This ffmpeg's RTP muxer has no AV1: the probe fails, and the process then
// stays (SIGTERM does not end it) until it is killed.
TEST(FfmpegProbe, SoftwareAv1DoesNotSucceedHere) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("ffmpeg-probe-av1");
  const auto cmd = encoder_probe_args(EncoderBackend::Software, VideoCodec::Av1, "");
  ASSERT_TRUE(cmd);
  const RunEnd end = run_bounded(argv_of(*cmd), dir + "/probe.log", kHangLimit);
  // Needed before the next check: succeeded() is also false for a child that never started, and
  // the test would then pass without having run anything. Whether the probe ended by itself is
  // left open on purpose, as it may hang.
  ASSERT_TRUE(end.status) << "not started";
  EXPECT_FALSE(end.succeeded()) << "this ffmpeg sends AV1 over RTP: " << describe(end);
}

// Families whose device this machine lacks: their commands fail by themselves, promptly.
TEST(FfmpegProbe, HardwareWithoutDeviceFailsCleanly) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  if (machine_has_gpu_devices()) GTEST_SKIP() << "this machine has GPU devices; the test needs one without";
  const std::string dir = testing::scratch_dir("ffmpeg-probe-hardware");
  // The name serves as both log file name and failure label, so it must be usable in a path.
  struct Case {
    const char* name;
    Command cmd;
  };
  std::vector<Case> cases;
  for (EncoderBackend b : {EncoderBackend::Nvenc, EncoderBackend::Vaapi, EncoderBackend::Qsv, EncoderBackend::Amf,
                           EncoderBackend::Vulkan}) {
    // The skip above has already established that /dev/dri does not exist, so this render node
    // cannot be opened.
    cases.push_back({log_name(b).data(), *encoder_probe_args(b, VideoCodec::H264, "/dev/dri/renderD128")});
  }
  // One request shared by both kmsgrab cases, with only the backend changed between them. The
  // input lies under the absent /dev/dri, so the software encoder fails as well: the capture
  // itself needs the device.
  VideoEncodeRequest kms;
  kms.input = "/dev/dri/card0";
  kms.dest = "rtp://127.0.0.1:9";
  kms.width = 640;
  kms.height = 360;
  kms.fps = 30;
  kms.bitrate_kbps = 1000;
  kms.capture = CaptureKind::Kmsgrab;
  for (EncoderBackend b : {EncoderBackend::Software, EncoderBackend::Vaapi}) {
    kms.backend = b;
    cases.push_back({b == EncoderBackend::Vaapi ? "kmsgrab vaapi" : "kmsgrab software", video_encode_args(kms)});
  }
  for (const Case& c : cases) {
    const std::string log = dir + "/" + c.name + ".log";
    const RunEnd end = run_bounded(argv_of(c.cmd), log, kRunLimit);
    // Three separate demands: ended rules out a hang, the status rules out a child that never
    // started, and the last asks for a real failure.
    EXPECT_TRUE(end.ended && end.status && !end.succeeded()) << c.name << ": " << describe(end) << "\n"
                                                             << read_file(log);
  }
}

// Width and height from a PNG file's header; none when it is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& path) {
  const std::string b = read_file(path);
  // A PNG opens with an 8-byte signature whose bytes 1 to 3 spell "PNG". The first chunk follows:
  // length at 8, type at 12, width at 16, height at 20. Hence 24 bytes are the least that can be
  // read, and the size is tested before anything is indexed.
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0 || b.compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Most significant byte first. The cast keeps a signed char from being sign-extended: 720 is
    // stored as 00 00 02 D0, and D0 taken as negative would set all the upper bits of the result.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

// Blocks until one of the children exits or the limit passes; true when the
// first one exited.
bool wait_first_of(testing::Child& first, testing::Child& other, std::chrono::milliseconds limit) {
  // Each exit_fd becomes readable when its child exits. Watching both means a sender that dies
  // early ends the wait at once, without using up the whole limit.
  std::array<pollfd, 2> fds{pollfd{first.exit_fd(), POLLIN, 0}, pollfd{other.exit_fd(), POLLIN, 0}};
  int n;
  while ((n = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // A timeout (0) and a poll error (-1) both give false. If both children have exited, the first
  // one counts.
  return n > 0 && (fds[0].revents & POLLIN);
}

// The name becomes part of the scratch directory and of the gtest case name, so it must be unique
// and hold only letters, digits and underscores.
struct StreamCase {
  const char* name;
  VideoCodec codec;
  GopMode gop_mode;
  bool yuv444 = false;
  bool hdr = false;
};

class X11grabStream : public ::testing::TestWithParam<StreamCase> {};

// A 640 x 360 part of the screen, scaled to 1280 x 720, encoded by software
// at low latency and sent to a second ffmpeg that decodes it from an SDP.
TEST_P(X11grabStream, DecodesToTheOutputSize) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const StreamCase c = GetParam();
  auto server = testing::Xvfb::start({.width = 1280, .height = 720});
  if (!server) GTEST_SKIP() << server.error();
  const std::string dir = testing::scratch_dir(std::string("ffmpeg-x11grab-") + c.name);
  const std::uint16_t port = testing::free_rtp_port();
  ASSERT_NE(port, 0);

  const std::string sdp = dir + "/stream.sdp";
  const std::string rtpmap = c.codec == VideoCodec::H264 ? "H264" : "H265";
  // Payload type 96 is dynamic and says nothing about the codec, so the receiver learns codec,
  // port and 90 kHz clock from this file. Its port must be the one the sender is given below.
  testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=kestrune\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                               std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 " + rtpmap +
                               "/90000\na=fmtp:96 packetization-mode=1\n");
  constexpr int kFrames = 5;
  // Started before the sender, because RTP over UDP does not resend what arrives before the port
  // is bound. It exits by itself after kFrames pictures. The whitelist is needed because an SDP
  // read from a file leads on to the udp and rtp protocols.
  testing::Child receiver = testing::Child::spawn(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file,udp,rtp", "-i",
       sdp, "-frames:v", std::to_string(kFrames), dir + "/frame%02d.png"},
      {}, dir + "/receiver.log");
  ASSERT_TRUE(receiver.running());
  // ffmpeg gives no sign of listening but its bound port.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Ends when the port is bound, when 20 s have passed or when the receiver has exited. The 10 ms
  // wait_exit also paces the polling. The assertion after it sorts the first outcome from the
  // other two.
  while (!testing::udp_port_bound(port) && std::chrono::steady_clock::now() < deadline &&
         !receiver.wait_exit(10ms)) {
  }
  ASSERT_TRUE(testing::udp_port_bound(port)) << "the receiver did not listen\n" << read_file(dir + "/receiver.log");

  VideoEncodeRequest r;
  r.input = (*server)->display_name();
  r.dest = "rtp://127.0.0.1:" + std::to_string(port);
  // Half the output size in each direction, so a 1280 x 720 picture at the far end shows that
  // scaling took place and the captured size was not simply passed on.
  r.region = CaptureRegion{640, 360, std::nullopt};
  r.width = 1280;
  r.height = 720;
  r.fps = 30;
  r.bitrate_kbps = 4000;
  r.low_latency = true;
  r.codec = c.codec;
  r.gop_mode = c.gop_mode;
  r.yuv444 = c.yuv444;
  r.hdr = c.hdr;
  r.capture = CaptureKind::X11grab;
  r.backend = EncoderBackend::Software;
  testing::Child sender = testing::Child::spawn(argv_of(video_encode_args(r)), {}, dir + "/sender.log");
  ASSERT_TRUE(sender.running());

  const bool received = wait_first_of(receiver, sender, kRunLimit);
  // A live screen capture has no end of its own, so the sender is stopped, not waited for. Doing
  // it before the assertion means that its log is complete when a failure prints it.
  sender.stop();
  ASSERT_TRUE(received) << "the receiver did not finish; sender:\n"
                        << read_file(dir + "/sender.log") << "receiver:\n"
                        << read_file(dir + "/receiver.log");
  // The receiver has already exited at this point; this call collects its wait status for the
  // check below.
  ASSERT_TRUE(receiver.wait_exit(kRunLimit));
  const auto status = receiver.wait_status();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir + "/receiver.log");
  // ffmpeg numbers image files from 1, so the names run from frame01.png to frame05.png.
  for (int i = 1; i <= kFrames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame%02d.png", i);
    const auto size = png_size(dir + name);
    ASSERT_TRUE(size) << name << " was not decoded";
    EXPECT_EQ(*size, std::make_pair(1280u, 720u)) << name;
  }
}

// The optional fourth and fifth values are yuv444 and hdr; both set gives the 10-bit 4:4:4 cases.
// The last argument names each instance after its case, as in
// Software/X11grabStream.DecodesToTheOutputSize/h264_short_gop.
INSTANTIATE_TEST_SUITE_P(Software, X11grabStream,
                         ::testing::Values(StreamCase{"h264", VideoCodec::H264, GopMode::normal},
                                           StreamCase{"h264_short_gop", VideoCodec::H264, GopMode::short_gop},
                                           StreamCase{"h264_intra_refresh", VideoCodec::H264, GopMode::intra_refresh},
                                           StreamCase{"hevc", VideoCodec::Hevc, GopMode::normal},
                                           StreamCase{"hevc_intra_refresh", VideoCodec::Hevc,
                                                      GopMode::intra_refresh},
                                           // 4:4:4 in the software encoders' own profile names.
                                           StreamCase{"h264_444", VideoCodec::H264, GopMode::normal, true},
                                           StreamCase{"h264_444_10bit", VideoCodec::H264, GopMode::normal, true, true},
                                           StreamCase{"hevc_444", VideoCodec::Hevc, GopMode::normal, true},
                                           StreamCase{"hevc_444_10bit", VideoCodec::Hevc, GopMode::normal, true,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two sockets on an even port and its odd neighbour of 127.0.0.1: RTP to the
// first, ffmpeg's RTCP soaked up by the second.
struct RtpPair {
  std::unique_ptr<platform::UdpSocket> rtp;
  // Never read. It only keeps the odd port open, so that ffmpeg's RTCP does not meet a closed
  // port.
  std::unique_ptr<platform::UdpSocket> rtcp;
  std::uint16_t port = 0;
};

// A port found free may be taken before it is bound here, so a failed bind drops both sockets and
// tries another port, up to 50 times. Failing to open a socket ends the search at once, since a
// different port would not help.
std::optional<RtpPair> bind_rtp_pair() {
  for (int tries = 0; tries < 50; ++tries) {
    const std::uint16_t p = testing::free_rtp_port();
    if (p == 0) continue;
    RtpPair pair;
    auto a = platform::open_udp(platform::IpFamily::V4);
    auto b = platform::open_udp(platform::IpFamily::V4);
    if (!a || !b) return std::nullopt;
    if (!(*a)->bind({platform::IpAddress::loopback_v4(), p})) continue;
    // The sum is an int, and the cast is needed to put it in a 16-bit port without a narrowing
    // error. An even port is at most 65534, so adding one cannot wrap.
    if (!(*b)->bind({platform::IpAddress::loopback_v4(), static_cast<std::uint16_t>(p + 1)})) continue;
    pair.rtp = std::move(*a);
    pair.rtcp = std::move(*b);
    pair.port = p;
    return pair;
  }
  return std::nullopt;
}

std::vector<std::string> audio_command(std::uint8_t channels, const std::string& dest) {
  // A generated one-second tone, so no sound device is needed. audio_rtp_args then appends its
  // part to this list, which therefore has to hold the input already.
  ArgList args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
  audio_rtp_args(args, dest, channels);
  return args;
}

TEST(FfmpegAudio, StereoOpusArrivesInTenMillisecondPackets) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("ffmpeg-audio-stereo");
  auto pair = bind_rtp_pair();
  ASSERT_TRUE(pair) << "no free port pair on 127.0.0.1";
  // Without a timeout, recv_from would block forever if ffmpeg died before sending enough packets.
  ASSERT_TRUE(pair->rtp->set_recv_timeout(10s));
  testing::Child ffmpeg = testing::Child::spawn(
      audio_command(2, "rtp://127.0.0.1:" + std::to_string(pair->port)), {}, dir + "/ffmpeg.log");
  ASSERT_TRUE(ffmpeg.running());

  // One second in 10 ms packets is about 100, so 20 leaves a wide margin. The rest are left
  // unread, which does not hold up a UDP sender.
  constexpr int kPackets = 20;
  std::vector<std::uint16_t> seq;
  std::vector<std::uint32_t> ts;
  std::array<std::uint8_t, 2048> buf{};
  while (static_cast<int>(seq.size()) < kPackets) {
    auto got = pair->rtp->recv_from(buf);
    ASSERT_TRUE(got) << got.error().to_string() << "\n" << read_file(dir + "/ffmpeg.log");
    // Twelve bytes is the fixed RTP header; the reads below go no further than byte 7.
    ASSERT_GE(got->size, 12u);
    EXPECT_EQ(got->from.address, platform::IpAddress::loopback_v4());
    EXPECT_EQ(buf[0] >> 6, 2) << "RTP version";
    // The top bit of this byte is the marker, so it is masked off: 0xE1 and 0x61 both give 97.
    EXPECT_EQ(buf[1] & 0x7F, 97) << "payload type";
    seq.push_back(static_cast<std::uint16_t>(buf[2] << 8 | buf[3]));
    // Big-endian, like the sequence number. The casts come before the shifts because a byte of
    // 0x80 or more shifted by 24 would not fit in an int.
    ts.push_back(static_cast<std::uint32_t>(buf[4]) << 24 | static_cast<std::uint32_t>(buf[5]) << 16 |
                 static_cast<std::uint32_t>(buf[6]) << 8 | buf[7]);
  }
  for (std::size_t i = 1; i < seq.size(); ++i) {
    // The subtraction is done in int, and the cast brings it back to 16 bits, so a wrap from 65535
    // to 0 still counts as a step of 1.
    EXPECT_EQ(static_cast<std::uint16_t>(seq[i] - seq[i - 1]), 1) << i;
    // 48000 samples a second times 0.010 s is 480. Unsigned 32-bit subtraction stays right when
    // the timestamp wraps.
    EXPECT_EQ(ts[i] - ts[i - 1], 480u) << "10 ms at 48 kHz, packet " << i;
  }
  ASSERT_TRUE(ffmpeg.wait_exit(kRunLimit));
  const auto status = ffmpeg.wait_status();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir + "/ffmpeg.log");
}

// This ffmpeg cannot put multistream Opus into RTP: the surround commands are
// built all the same, and the child's refusal is what the host learns.
TEST(FfmpegAudio, SurroundIsRefusedByThisFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("ffmpeg-audio-surround");
  // Nothing is read from the pair; it only gives both runs a destination that is bound.
  auto pair = bind_rtp_pair();
  ASSERT_TRUE(pair) << "no free port pair on 127.0.0.1";
  for (std::uint8_t channels : {6, 8}) {
    const std::string log = dir + "/ffmpeg" + std::to_string(channels) + ".log";
    const RunEnd end = run_bounded(audio_command(channels, "rtp://127.0.0.1:" + std::to_string(pair->port)), log,
                                   kRunLimit);
    // A child that never started leaves ended false, so it fails here too. The int conversion
    // prints the channel count as a number, where a uint8_t would print as a character.
    EXPECT_TRUE(end.ended && !end.succeeded()) << int(channels) << " channels: " << describe(end);
    // A failing exit alone could have other causes, such as a missing encoder; the message ties it
    // to the multistream limit.
    EXPECT_NE(read_file(log).find(kMultistreamRefusal), std::string::npos) << read_file(log);
  }
}

TEST(FfmpegListing, CodecFromThisBuildsEncoders) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = testing::scratch_dir("ffmpeg-listing");
  // The log file doubles as the data: it catches the listing that ffmpeg prints, and the test
  // reads it back.
  const RunEnd end = run_bounded({"ffmpeg", "-hide_banner", "-encoders"}, dir + "/encoders.txt", kRunLimit);
  ASSERT_TRUE(end.ended && end.succeeded()) << describe(end);
  const std::string listing = read_file(dir + "/encoders.txt");
  const auto listed = [&](std::string_view name) { return listing.find(name) != std::string::npos; };
  // The software expectations below require both encoders to be listed, so their absence is a
  // skip.
  if (!listed("libx264") || !listed("libx265")) GTEST_SKIP() << "this ffmpeg lacks the software encoders";

  // Each expectation holds for any listing that meets its condition.
  EXPECT_EQ(codec_from_listing(EncoderBackend::Auto, VideoCodec::Hevc, listing), VideoCodec::H264);
  EXPECT_EQ(codec_from_listing(EncoderBackend::Software, VideoCodec::Hevc, listing), VideoCodec::Hevc);
  EXPECT_EQ(codec_from_listing(EncoderBackend::Software, VideoCodec::H264, listing), VideoCodec::H264);
  if (listed("libsvtav1")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::Software, VideoCodec::Av1, listing), VideoCodec::Av1);
  }
  // The backend has an H.264 encoder but none for the codec asked for, so the choice falls back to
  // H.264.
  if (listed("h264_nvenc") && !listed("av1_nvenc")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::Nvenc, VideoCodec::Av1, listing), VideoCodec::H264);
  }
  // With nothing of the family listed, the answer is still H.264, not the HEVC that was asked for.
  if (!listed("h264_amf") && !listed("hevc_amf") && !listed("av1_amf")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::Amf, VideoCodec::Hevc, listing), VideoCodec::H264);
  }
  if (listed("hevc_vaapi")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::Vaapi, VideoCodec::Hevc, listing), VideoCodec::Hevc);
  }
  if (!listed("h264_videotoolbox") && !listed("hevc_videotoolbox")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::VideoToolbox, VideoCodec::Hevc, listing), VideoCodec::H264);
  }
  if (!listed("h264_rkmpp") && !listed("hevc_rkmpp")) {
    EXPECT_EQ(codec_from_listing(EncoderBackend::Rkmpp, VideoCodec::Av1, listing), VideoCodec::H264);
  }
}

}  // namespace
}  // namespace kestrune::core::pipeline

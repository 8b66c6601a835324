// Media over the session end to end: ffmpeg's H.264 RTP into the intake,
// parity from the encoder, a fixed loss within the parity's reach, the
// receiver's repair, and the repaired stream decoded by ffmpeg.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.hpp"
#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "kestrune-core/service/media/intake.hpp"
#include "kestrune-core/service/media/receiver.hpp"

namespace kestrune::core::service::media {
namespace {

namespace asio = boost::asio;
using platform::IpAddress;
using platform::IpEndpoint;
using kestrune::testing::Child;

constexpr auto kPacketWait = std::chrono::seconds(5);
constexpr auto kSenderLimit = std::chrono::seconds(20);
// A bound, not a pause: the wait ends with the last decoded frame; a loaded
// machine (the sanitizer run) can take well over ten seconds.
constexpr auto kDecodeLimit = std::chrono::seconds(30);

std::size_t decoded_frames(const std::string& framecrc) {
  std::istringstream in(kestrune::testing::read_file(framecrc));
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') ++n;
  return n;
}

std::unique_ptr<platform::UdpSocket> udp_on(std::uint16_t port) {
  auto s = platform::open_udp(platform::IpFamily::V4);
  if (!s) return nullptr;
  auto socket = std::move(s).value();
  if (!socket->bind(IpEndpoint{IpAddress::loopback_v4(), port})) return nullptr;
  return socket;
}

TEST(MediaOverSession, FfmpegStreamRepairedByteForByteAndDecoded) {
  if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string dir = kestrune::testing::scratch_dir("media_over_session");
  runtime::Runtime rt{1, 1};

  // ---- the host's intake reads ffmpeg's RTP ----
  const std::uint16_t in_port = kestrune::testing::free_rtp_port();
  auto in_socket = udp_on(in_port);
  ASSERT_TRUE(in_socket);
  auto spawned = MediaIntake::spawn(std::move(in_socket), kVideoIntakeCapacity, std::string(kVideoIntakeThread));
  ASSERT_TRUE(spawned);
  auto rx = std::move(spawned).value();

  const std::string sdp = dir + "/stream.sdp";
  Child sender = Child::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=640x360:rate=30", "-t", "3", "-c:v", "libx264", "-tune", "zerolatency", "-f", "rtp", "-sdp_file",
       sdp, "rtp://127.0.0.1:" + std::to_string(in_port) + "?pkt_size=1200"},
      {}, dir + "/sender.log");
  ASSERT_TRUE(sender.running());
  ASSERT_TRUE(sender.wait_exit(kSenderLimit)) << kestrune::testing::read_file(dir + "/sender.log");
  ASSERT_EQ(sender.exit_code(), 0) << kestrune::testing::read_file(dir + "/sender.log");

  // Everything ffmpeg sent is queued at the socket by now: one datagram of
  // ours after it marks the end.
  auto marker_socket = udp_on(0);
  ASSERT_TRUE(marker_socket);
  ASSERT_TRUE(marker_socket->send_to(Bytes{0}, IpEndpoint{IpAddress::loopback_v4(), in_port}));
  std::vector<Bytes> sent;
  for (;;) {
    auto f = asio::co_spawn(runtime::executor(rt), rx.receive(), asio::use_future);
    ASSERT_EQ(f.wait_for(kPacketWait), std::future_status::ready);
    auto d = f.get();
    ASSERT_TRUE(d);
    if (d->size() == 1) break;
    ASSERT_GE(d->size(), kMinRtpPacketBytes);
    sent.push_back(std::move(*d));
  }
  ASSERT_GT(sent.size(), 90u);

  // ---- host: parity at 200 per thousand; the path loses a fixed pattern ----
  auto setting = std::make_shared<ParityShareSetting>(200);
  FecEncoder fec(setting);
  struct Payload {
    MediaFrameType type;
    Bytes bytes;  // without the type byte
  };
  std::vector<Payload> wire;
  for (const auto& p : sent) {
    wire.push_back({MediaFrameType::VideoRtp, p});
    for (auto& parity : fec.push(*rtp_sequence(p), p))
      wire.push_back({MediaFrameType::RsParity, Bytes(parity.begin() + 1, parity.end())});
  }
  // Every group loses one packet (its second, or its only one), and a group
  // with two parity shards its last as well.
  std::set<std::uint16_t> lost;
  std::size_t groups = 0;
  for (const auto& w : wire) {
    if (w.type != MediaFrameType::RsParity) continue;
    const auto h = *read_rs_header(w.bytes);
    if (h.index != 0) continue;
    ++groups;
    lost.insert(static_cast<std::uint16_t>(h.first_seq + (h.k > 1 ? 1 : 0)));
    if (h.m >= 2) lost.insert(static_cast<std::uint16_t>(h.first_seq + h.k - 1));
  }
  ASSERT_GE(groups, 80u);  // about one per frame

  // ---- viewer: store what arrives, repair from parity ----
  MediaReceiver receiver;
  std::map<std::uint16_t, Bytes> repaired;
  for (const auto& w : wire) {
    if (w.type == MediaFrameType::VideoRtp) {
      const auto seq = *rtp_sequence(w.bytes);
      if (lost.contains(seq)) continue;
      receiver.store(seq, w.bytes);
      repaired[seq] = w.bytes;
      continue;
    }
    for (const auto& r : receiver.on_parity(w.type, w.bytes).packets) repaired[r.seq] = *r.packet;
  }
  ASSERT_EQ(repaired.size(), sent.size()) << lost.size() << " lost";
  std::set<std::uint32_t> timestamps;
  for (const auto& p : sent) {
    const auto seq = *rtp_sequence(p);
    ASSERT_TRUE(repaired.contains(seq)) << seq;
    EXPECT_EQ(repaired[seq], p) << seq;
    timestamps.insert(load_be<std::uint32_t>(p, 4));
  }

  // ---- the repaired stream decodes to every frame ----
  const std::uint16_t out_port = kestrune::testing::free_rtp_port();
  std::string description = kestrune::testing::read_file(sdp);
  const std::string from = "m=video " + std::to_string(in_port) + " ";
  const auto at = description.find(from);
  ASSERT_NE(at, std::string::npos) << description;
  description.replace(at, from.size(), "m=video " + std::to_string(out_port) + " ");
  const std::string out_sdp = dir + "/repaired.sdp";
  kestrune::testing::write_file(out_sdp, description);
  const std::string crc = dir + "/frames.crc";
  // The decoder holds its last few frames until its input ends, which it
  // takes from 3 s of silence (by default 10 s, twice here: about 20 s of a
  // 30 s limit, so a loaded machine went past it). It stops at the last
  // frame, and passes every frame through as it comes.
  Child decoder = Child::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads", "1",
                                "-protocol_whitelist", "file,udp,rtp", "-listen_timeout", "3", "-i", out_sdp, "-frames:v",
                                std::to_string(timestamps.size()), "-fps_mode", "passthrough", "-flush_packets", "1",
                                "-f", "framecrc", crc},
                               {}, dir + "/decoder.log");
  ASSERT_TRUE(decoder.running());
  const auto until = std::chrono::steady_clock::now() + kDecodeLimit;
  while (!kestrune::testing::udp_port_bound(out_port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(kestrune::testing::udp_port_bound(out_port));
  auto out = udp_on(0);
  ASSERT_TRUE(out);
  const IpEndpoint to{IpAddress::loopback_v4(), out_port};
  std::uint32_t last_ts = load_be<std::uint32_t>(sent.front(), 4);
  for (const auto& p : sent) {
    // A frame at a time, so the decoder's socket never overflows.
    const auto ts = load_be<std::uint32_t>(p, 4);
    if (ts != last_ts) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    last_ts = ts;
    ASSERT_TRUE(out->send_to(repaired[*rtp_sequence(p)], to));
  }
  // The demuxer hands on the last frame only when its input ends.
  while (decoded_frames(crc) + 1 < timestamps.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  decoder.stop();
  EXPECT_EQ(decoded_frames(crc), timestamps.size()) << kestrune::testing::read_file(dir + "/decoder.log");
}

}  // namespace
}  // namespace kestrune::core::service::media

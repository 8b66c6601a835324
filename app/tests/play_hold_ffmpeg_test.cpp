// Media inside the session end to end: ffmpeg's H.264 RTP sent through the
// hold task as session payloads with random loss and XOR parity, forwarded
// over UDP on 127.0.0.1, the lost packets rebuilt, and the received stream
// read back by ffprobe as H.264.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/play/hold/hold.hpp"
#include "common/byte_order.hpp"
#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "platform/udp.hpp"
#include "support/hold_host.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace asio = boost::asio;
namespace runtime = core::runtime;
using kestrune::testing::Child;
using platform::IpAddress;
using platform::IpEndpoint;
using namespace std::chrono_literals;

// Both limits are real time, because ffmpeg and ffprobe are real processes and the manual clock
// below does not drive them. The clip takes about 3 s to send, so 20 s is slack for a slow
// machine.
constexpr auto kSenderLimit = 20s;
constexpr auto kProbeLimit = 30s;
// Packets covered by one parity packet. XOR can rebuild one missing packet per group, so two
// losses among the same four are beyond the parity alone.
constexpr std::size_t kGroup = 4;

// Port 0 lets the system choose a free port. Failure to open or bind gives nullptr, which callers
// must check; the larger receive buffer is only a wish, so its result is ignored.
std::unique_ptr<platform::UdpSocket> udp_on(std::uint16_t port) {
  auto s = platform::open_udp(platform::IpFamily::V4);
  if (!s) return nullptr;
  auto socket = std::move(s).value();
  if (!socket->bind(IpEndpoint{IpAddress::loopback_v4(), port})) return nullptr;
  (void)socket->set_recv_buffer(4 << 20);
  return socket;
}

// Every datagram already queued at the socket.
std::vector<Bytes> drain(platform::UdpSocket& s, std::chrono::milliseconds first_wait) {
  std::vector<Bytes> out;
  std::vector<std::uint8_t> buf(2048);
  (void)s.set_recv_timeout(first_wait);
  // The first receive waits up to `first_wait`; after a datagram the wait drops to 5 ms. The loop
  // ends at the first receive that fails, so a burst costs one short timeout at its end.
  for (;;) {
    auto r = s.recv_from(buf);
    if (!r) break;
    out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value().size));
    (void)s.set_recv_timeout(5ms);
  }
  return out;
}

// The real packets are captured first and replayed afterwards, so the lossy part runs on the
// manual clock in one thread. What comes out is compared with the capture byte for byte before
// ffprobe judges it as a stream.
TEST(HoldMediaEndToEnd, FfmpegRtpWithLossAndXorParityIsRepairedAndReadsAsH264) {
  if (!kestrune::testing::have_program("ffmpeg") || !kestrune::testing::have_program("ffprobe"))
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string dir = kestrune::testing::scratch_dir("hold_media");

  // ---- ffmpeg's RTP, read as it comes ----
  const std::uint16_t in_port = kestrune::testing::free_rtp_port();
  auto in = udp_on(in_port);
  ASSERT_TRUE(in);
  // Filled by the reader thread alone and read here only after the join, so it needs no lock.
  std::vector<Bytes> sent;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    (void)in->set_recv_timeout(100ms);
    while (reading.load()) {
      auto r = in->recv_from(buf);
      if (!r) continue;
      // An RTP header takes at least 12 bytes, so a single byte cannot be mistaken for a packet.
      if (r.value().size == 1) break;  // our end marker
      sent.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value().size));
    }
  });
  const std::string sdp = dir + "/stream.sdp";
  Child sender = Child::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=640x360:rate=30", "-t", "3", "-c:v", "libx264", "-tune", "zerolatency", "-g", "30", "-f", "rtp",
       "-sdp_file", sdp, "rtp://127.0.0.1:" + std::to_string(in_port) + "?pkt_size=1000"},
      {}, dir + "/sender.log");
  ASSERT_TRUE(sender.running());
  const bool exited = sender.wait_exit(kSenderLimit);
  // Sent once ffmpeg has exited or timed out, to wake a reader blocked in its receive. Should it
  // fail, the 100 ms receive timeout still lets the reader see the cleared flag.
  auto marker = udp_on(0);
  if (marker) (void)marker->send_to(Bytes{0}, IpEndpoint{IpAddress::loopback_v4(), in_port});
  reading.store(false);
  // The join comes before the assertions: a fatal one returns from the test, and destroying a
  // joinable thread would terminate the process.
  reader.join();
  ASSERT_TRUE(exited) << kestrune::testing::read_file(dir + "/sender.log");
  ASSERT_EQ(sender.exit_code(), 0) << kestrune::testing::read_file(dir + "/sender.log");
  // 3 s at 30 fps is 90 frames of at least one packet each, so 60 is a lenient floor.
  ASSERT_GT(sent.size(), 60u);

  // ---- the hold task between a stand-in host and a UDP receiver ----
  auto receiver = udp_on(0);
  ASSERT_TRUE(receiver);
  const std::uint16_t receiver_port = receiver->local_endpoint().value().port;

  asio::io_context ctx;
  runtime::ManualClock clock;
  auto link = std::make_unique<testing::FakeHost>();
  auto* host = link.get();
  host->clock = &clock;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [itx, irx] = runtime::make_channel<wire::InputEvent>(kInputQueue);
  auto [dtx, drx] = runtime::make_channel<wire::DataMsg>(kDataQueue);
  auto [stx, srx] = runtime::make_channel<stream_settings::StreamSettingsChange>(kSettingsQueue);
  auto [qtx, qrx] = runtime::make_channel<WindowReply>(kWindowQueryQueue);
  auto [rtx, rrx] = runtime::make_channel<RumbleEntry>(kRumbleQueue);
  core::adapt::RateSettings rs;
  rs.width = 640;
  rs.height = 360;
  rs.fps = 30;
  rs.max_kbps = 5000;
  wire::StreamReq req;
  req.media_over_session = true;
  req.port = receiver_port;
  req.audio_port = receiver_port;
  bool finished = false;
  asio::co_spawn(ctx,
                 run_hold(HoldContext{.stream = req,
                                      .controller = core::adapt::RateController(rs),
                                      .client = std::move(link),
                                      .running = running,
                                      .input_rx = std::move(irx),
                                      .data_rx = std::move(drx),
                                      .settings_rx = std::move(srx),
                                      .window_query_rx = std::move(qrx),
                                      .rumble_tx = std::move(rtx),
                                      .session_id = 1,
                                      .nack = true,
                                      .clock = &clock}),
                 [&](std::exception_ptr e) {
                   finished = true;
                   // Rethrowing carries an exception from the task out of `ctx.poll()` and into
                   // the test, instead of losing it.
                   if (e) std::rethrow_exception(e);
                 });
  // Runs handlers until a poll finds none ready, that is, everything due at the present manual
  // time. The restart is needed because a context that ran out of work stays stopped and would
  // poll nothing.
  auto settle = [&] {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) break;
    }
  };
  settle();

  std::mt19937 rng(61);
  std::bernoulli_distribution lose(0.02);
  std::map<std::uint16_t, Bytes> got;
  std::set<std::uint16_t> lost;
  std::vector<std::uint16_t> single_losses;
  // The last group may be short: 10 packets give groups of 4, 4 and 2.
  for (std::size_t g = 0; g * kGroup < sent.size(); ++g) {
    std::vector<Bytes> group(sent.begin() + static_cast<std::ptrdiff_t>(g * kGroup),
                             sent.begin() + static_cast<std::ptrdiff_t>(std::min(sent.size(), (g + 1) * kGroup)));
    // Bytes 2 and 3 of an RTP header hold the sequence number, big-endian.
    const auto base = load_be<std::uint16_t>(group.front(), 2);
    std::vector<std::uint16_t> group_lost;
    for (const auto& p : group) {
      const auto seq = load_be<std::uint16_t>(p, 2);
      if (lose(rng)) {
        group_lost.push_back(seq);
        continue;
      }
      host->send(testing::media(1, p));
    }
    // The parity covers the whole group, dropped packets included, and is itself never dropped;
    // XORed with three survivors it yields the fourth.
    host->send(testing::media(3, testing::xor_body(base, group)));
    settle();
    clock.advance(5ms);
    host->answer_pings();
    settle();
    for (auto& d : drain(*receiver, 200ms)) got[load_be<std::uint16_t>(d, 2)] = std::move(d);
    lost.insert(group_lost.begin(), group_lost.end());
    // Only these groups must be repaired by parity, so only they are asserted on strictly.
    if (group_lost.size() == 1) single_losses.push_back(group_lost.front());
  }
  // Without a single loss the repair check would pass having tested nothing. At 2 % a full group
  // loses exactly one packet with a chance of 4 × 0.02 × 0.98³, about 7.5 %.
  ASSERT_FALSE(single_losses.empty()) << "the loss pattern lost nothing in " << sent.size() << " packets";
  for (auto seq : single_losses) {
    ASSERT_TRUE(got.contains(seq)) << "lost packet " << seq << " was not rebuilt";
  }
  for (const auto& p : sent) {
    const auto seq = load_be<std::uint16_t>(p, 2);
    if (!got.contains(seq)) {
      // A packet may be absent only if the test dropped it; everything that arrived, rebuilt or
      // not, must equal the original.
      EXPECT_TRUE(lost.contains(seq)) << seq;
      continue;
    }
    EXPECT_EQ(got[seq], p) << seq;
  }
  running->store(false);
  // Time stands still unless advanced, so the task needs this step to wake and notice the cleared
  // flag.
  clock.advance(20ms);
  settle();
  EXPECT_TRUE(finished);

  // ---- the receiver's stream read back by ffprobe ----
  const std::uint16_t probe_port = kestrune::testing::free_rtp_port();
  std::string description = kestrune::testing::read_file(sdp);
  // The description still names the port that `in` holds, so it is pointed at a new one. The
  // trailing space makes the whole number match: 4000 must not match the start of 40001.
  const std::string from = "m=video " + std::to_string(in_port) + " ";
  const auto at = description.find(from);
  ASSERT_NE(at, std::string::npos) << description;
  description.replace(at, from.size(), "m=video " + std::to_string(probe_port) + " ");
  const std::string probe_sdp = dir + "/received.sdp";
  kestrune::testing::write_file(probe_sdp, description);
  const std::string probe_log = dir + "/probe.log";
  Child probe = Child::spawn({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-analyzeduration", "500000",
                              "-show_entries", "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1",
                              probe_sdp},
                             {}, probe_log);
  ASSERT_TRUE(probe.running());
  const auto until = std::chrono::steady_clock::now() + kProbeLimit;
  // UDP sent before ffprobe has bound its port would be lost, and with it the start of the stream.
  while (!kestrune::testing::udp_port_bound(probe_port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(kestrune::testing::udp_port_bound(probe_port));
  auto out = udp_on(0);
  ASSERT_TRUE(out);
  const IpEndpoint to{IpAddress::loopback_v4(), probe_port};
  std::uint32_t last_ts = load_be<std::uint32_t>(got.begin()->second, 4);
  // Walks `sent` rather than `got` to keep the sending order: the map sorts by number, so after a
  // wrap from 65535 to 0 the later packets would come first.
  for (const auto& p : sent) {
    const auto seq = load_be<std::uint16_t>(p, 2);
    if (!got.contains(seq)) continue;
    // A frame at a time, so the reader's socket never overflows.
    const auto ts = load_be<std::uint32_t>(got[seq], 4);
    if (ts != last_ts) std::this_thread::sleep_for(3ms);
    last_ts = ts;
    ASSERT_TRUE(out->send_to(got[seq], to));
    // ffprobe may exit once it has seen enough, so the rest need not be sent.
    if (probe.wait_exit(0ms)) break;
  }
  ASSERT_TRUE(probe.wait_exit(kProbeLimit)) << kestrune::testing::read_file(probe_log);
  const std::string report = kestrune::testing::read_file(probe_log);
  EXPECT_NE(report.find("codec_name=h264"), std::string::npos) << report;
  EXPECT_NE(report.find("width=640"), std::string::npos) << report;
  EXPECT_NE(report.find("height=360"), std::string::npos) << report;
}

}  // namespace
}  // namespace kestrune::app::play::hold

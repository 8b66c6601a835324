// The browser peer's media path on the host: 1200-byte encoder RTP packets
// (payload type 96) through the peer's rewriting, the engine (connected to the
// tests' peer over memory) and the non-blocking send on a real UDP socket to a
// 127.0.0.1 sink, beside the same number of datagrams of the engine's size
// sent raw with send_to on a socket with the same buffers.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/host/webrtc/offer_prep.hpp"
#include "app/host/webrtc/session.hpp"
#include "bench/support/reporters.hpp"
#include "kestrune-rtc/tests/rtc_test_peer.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace webrtc = kestrune::app::host::webrtc;

constexpr std::size_t kPacket = 1200;
constexpr const char* kOurs = "PeerForwardRtp";
constexpr const char* kRaw = "RawSendTo";

// A socket on 127.0.0.1 whose datagrams a thread reads away.
struct Sink {
  // io is declared before socket because members are built in order and the socket needs its
  // context.
  asio::io_context io;
  // Port 0 has the system pick a free port, so several sinks can exist at once; port() reads the
  // chosen number back for the senders.
  asio::ip::udp::socket socket{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stop{false};
  std::jthread reader;
  Sink() {
    socket.set_option(asio::socket_base::receive_buffer_size(webrtc::kReceiveBufferBytes));
    // A blocking receive would hang once the senders stop, and the join in the destructor would
    // then never return; non-blocking lets the loop come back to look at stop.
    socket.non_blocking(true);
    reader = std::jthread([this] {
      // 2048 bytes hold a whole datagram of either side: the raw one is 1210 bytes.
      std::vector<std::uint8_t> buf(2048);
      while (!stop.load()) {
        boost::system::error_code ec;
        socket.receive(asio::buffer(buf), 0, ec);
        // An empty socket reports an error too, so this is the idle wait between datagrams as well
        // as the way past a failed receive.
        if (ec) std::this_thread::sleep_for(50us);
      }
    });
  }
  // stop has to be set before the join, as it is the only thing that ends the reader's loop. Both
  // happen before socket and io are destroyed, so the thread never touches a dead socket.
  ~Sink() {
    stop = true;
    reader.join();
  }
  std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// One RTP packet: a 12-byte header, then filler up to kPacket. The sequence number goes in high
// byte first (258 gives 1, 2); the timestamp bytes stay zero, so packets differ only in their
// sequence number.
std::vector<std::uint8_t> packet(std::uint16_t seq) {
  std::vector<std::uint8_t> p(kPacket);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[11] = 1;
  p[12] = 0x41;
  // Only the low byte is kept: i = 13 gives 403, stored as 147.
  for (std::size_t i = 13; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
  return p;
}

// Connects an engine to the test peer in memory, hands it to a session and times one packet per
// iteration. The handshake lies before the timed loop, and each step that can fail there skips the
// benchmark instead of timing an unconnected engine.
void peer_forward_rtp(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  // This time is made up: it starts at 1000 s and moves only by the 50 µs added per packet below,
  // whatever the real speed of the loop.
  platform::MonoTime now = platform::MonoTime{} + 1000s;
  rtc::testing::TestPeer peer;
  rtc::testing::Drive drive;
  // The peer goes by the sink's address, so what the session later sends to it over the real
  // socket lands where the reader thread takes it away.
  peer.address = rtc::endpoint(127, 0, 0, 1, sink.port());
  auto engine = std::move(rtc::Engine::create(webrtc::rtc_config(), now)).value();
  (void)engine->add_local_candidate({rtc::Candidate::Type::host, rtc::testing::kTestHostAddress});
  const std::string offer_text = peer.offer();
  auto offer = rtc::Engine::parse_offer(offer_text);
  auto answer = engine->accept_offer(**offer);
  peer.read_answer(*answer);
  (void)engine->handle_input(peer.address, rtc::testing::kTestHostAddress, peer.request(), now);
  rtc::testing::pump(*engine, peer, drive, now);
  if (!peer.dtls->start(rtc::DtlsRole::client)) return state.SkipWithError("the test peer's DTLS did not start");
  // At most 20 passes, so a handshake that gets stuck ends in the error below and not in an
  // endless loop.
  for (int i = 0; i < 20 && !drive.connected(); ++i) rtc::testing::pump(*engine, peer, drive, now);
  if (!drive.connected()) return state.SkipWithError("the engine did not connect to the test peer");

  // Nothing reads rx, but it stays in scope so that the channel keeps its receiving end for the
  // whole run.
  auto [tx, rx] = core::runtime::make_channel<Bytes>(256);
  webrtc::WebRtcSession session(std::move(engine), std::move(webrtc::bind_socket(io.get_executor())).value(),
                                rtc::testing::kTestHostAddress, tx, std::make_shared<std::atomic<bool>>(false), now);
  session.media_lines = webrtc::media_lines(offer_text);
  // The engine connected before the session existed, so the session is told by hand. The check of
  // the chosen video track below relies on this and on the media lines set above.
  session.on_output(rtc::Output(rtc::Event(rtc::Connected{})));
  if (!session.video.chosen) return state.SkipWithError("no video track");
  std::uint16_t seq = 1;
  for (auto _ : state) {
    // Building the packet is part of the timed work, as it is on the raw side. The 16-bit sequence
    // number wraps from 65535 to 0 on long runs.
    session.forward_rtp(true, packet(seq++), now += 50us);
    // Draining in the same iteration counts each packet's output towards its own time and keeps
    // outputs from piling up.
    session.drain_outputs();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void raw_send_to(benchmark::State& state) {
  Sink sink;
  asio::io_context io;
  auto socket = std::move(webrtc::bind_socket(io.get_executor())).value();
  const asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), sink.port());
  // The engine's datagram: the packet with the SRTP tag.
  std::uint16_t seq = 1;
  for (auto _ : state) {
    auto p = packet(seq++);
    p.resize(p.size() + 10);
    boost::system::error_code ec;
    // With ec given, a failed send does not throw; the iteration counts all the same.
    socket.send_to(asio::buffer(p), to, 0, ec);
    benchmark::DoNotOptimize(ec);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  const auto medians = kestrune::bench::run_alternating(argc, argv, {{kOurs, peer_forward_rtp}, {kRaw, raw_send_to}});
  auto show = [&](const char* name, const char* what) {
    auto it = medians.find(name);
    // The median is nanoseconds per packet, so 2000 ns prints as 500000 per second. A benchmark
    // without a median prints no line.
    if (it != medians.end()) std::printf("  %-48s %8.0f ns (%.0f per second)\n", what, it->second, 1e9 / it->second);
  };
  std::printf("\n%zu-byte RTP packets to a 127.0.0.1 sink:\n", kPacket);
  show(kOurs, "rewritten, SRTP through the engine, sent");
  show(kRaw, "the same datagrams sent raw");
  // 0.6 asks for 60 % of the raw rate: 1200 ns raw against 2000 ns ours just reaches it.
  kestrune::bench::print_ratios({{"browser peer media path vs raw send_to", kRaw, kOurs, 0.6}}, medians);
  return 0;
}

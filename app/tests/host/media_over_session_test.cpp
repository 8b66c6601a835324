// Media over the session end to end on 127.0.0.1: ffmpeg sends H.264 RTP to
// the intake ports, a real session carries the media packets to a second
// node, and the receiving side rebuilds a datagram from the XOR parity and
// gets retransmissions on request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/host/media_feedback.hpp"
#include "app/host/video_intake.hpp"
#include "app/process/owned_child.hpp"
#include "common/byte_order.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace conn = core::connection;
using core::crypto::Role;

// Both nodes install their end under this same id, since no handshake runs here that could agree
// on one.
constexpr std::uint64_t kSessionId = 0x4D05;

// Both ends are built from the same hash and the same two direction keys, and only the role
// differs. With opposite roles one end can open what the other seals.
core::crypto::SessionCipherRef cipher(Role role) {
  core::crypto::HandshakeHash hash{};
  hash.fill(0x33);
  core::crypto::AeadKey i2r;
  i2r.fill(0x11);
  core::crypto::AeadKey r2i;
  r2i.fill(0x22);
  return core::crypto::SessionCipher::from_v6(hash, i2r, r2i, role);
}

conn::NodeIdentity identity(std::uint8_t seed) {
  conn::NodeIdentity id{};
  id[0] = seed;
  return id;
}

// Puts a session straight into the node's table, so the test needs neither a handshake nor a
// relay. It blocks on the future until the coroutine has run, which is what lets the lambda
// capture the arguments by reference. Call it from outside the runtime's own threads.
conn::Session install(core::runtime::Runtime& rt, conn::Node& node, const conn::SocketAddress& peer, Role role) {
  auto fut = asio::co_spawn(
      core::runtime::executor(rt),
      [&]() -> asio::awaitable<std::optional<conn::Session>> {
        auto locked = co_await lock_state(core_of(node));
        co_return install_session(core_of(node), *locked, kSessionId, conn::NewSession{.peer_addr = peer, .cipher = cipher(role)});
      },
      asio::use_future);
  return std::move(*fut.get());
}

TEST(MediaOverSessionTest, FfmpegStreamCrossesTheSessionWithParityAndRetransmission) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  core::runtime::Runtime rt{2, 1};
  const auto relay = conn::SocketAddress::loopback_v4(9);
  auto host_node = conn::Node::bind("host", {}, conn::SocketAddress::loopback_v4(0), relay, identity(1),
                                    conn::NetworkMode::Auto, {.runtime = &rt});
  auto viewer_node = conn::Node::bind("viewer", {}, conn::SocketAddress::loopback_v4(0), relay, identity(2),
                                      conn::NetworkMode::Auto, {.runtime = &rt});
  ASSERT_TRUE(host_node);
  ASSERT_TRUE(viewer_node);
  // Both nodes are bound by now, because each session needs the other node's real port as its peer
  // address. The roles must be opposite for the two ciphers to match.
  auto host_session = std::make_shared<conn::Session>(
      install(rt, *host_node.value(), viewer_node.value()->local_addr(), Role::Responder));
  conn::Session viewer = install(rt, *viewer_node.value(), host_node.value()->local_addr(), Role::Initiator);

  // 200 per mille asks for one parity packet per 5 media packets, the group count asserted further
  // down.
  auto permille = std::make_shared<ParityPermille>(200);
  VideoIntakeParts parts;
  parts.executor = core::runtime::executor(rt);
  parts.sink = session_media_sink(host_session);
  // The loss report entry at the end of the test gets this same cell; it is the link through which
  // a request reaches the intake.
  parts.media_nack_sender = std::make_shared<MediaNackCell>();
  parts.stream_tasks = std::make_shared<TaskList>();
  parts.parity = ParityChoice{ParityMode::xor_parity, permille};
  auto ports = handlers::start_video_intake(parts);
  ASSERT_TRUE(ports);

  // An independent producer: 40 frames of a test picture, paced in real time.
  process::PipedSpec spec{.program = "/usr/bin/ffmpeg",
                          .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=20", "-frames:v", "40", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-tune", "zerolatency", "-f", "rtp", "-payload_type", "96",
                                   "rtp://127.0.0.1:" + std::to_string(ports->video) + "?pkt_size=1200"}};
  auto ffmpeg = process::spawn_piped(spec, false);
  ASSERT_TRUE(ffmpeg) << "ffmpeg did not start";
  // The wait runs on its own thread so that this one can drain the session while ffmpeg is still
  // sending; 40 frames at 20 per second take about two seconds.
  std::thread waiter([child = std::move(ffmpeg).value()]() mutable { process::OwnedChild::wait(std::move(child)); });

  std::map<std::uint16_t, Bytes> media;  // by sequence number
  std::vector<Bytes> parity;
  // Drains the viewer until nothing has come for the quiet time, until the limit has passed, or
  // until until_media repeats have arrived, where 0 switches that last stop off. Answers how many
  // media datagrams carried a sequence number already held.
  auto take = [&](std::chrono::milliseconds quiet, std::chrono::milliseconds limit, std::size_t until_media) -> std::size_t {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    std::size_t resent = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto got = viewer.try_recv();
      if (!got) {
        // Silence is measured from the start of the call too, so the first call's 1.5 s also has
        // to cover ffmpeg's start.
        if (std::chrono::steady_clock::now() - last > quiet) break;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      last = std::chrono::steady_clock::now();
      if (got->empty()) {
        ADD_FAILURE() << "an empty payload";
        continue;
      }
      if ((*got)[0] == kVideoPacketKind) {
        Bytes d(got->begin() + 1, got->end());
        EXPECT_TRUE(valid_rtp(d, kVideoPayloadType));
        const auto seq = load_be<std::uint16_t>(d.data() + 2);
        // A number seen before is a retransmission and must match the first copy byte for byte.
        if (media.contains(seq)) {
          EXPECT_EQ(media[seq], d);
          ++resent;
        }
        media[seq] = std::move(d);
        if (until_media && resent >= until_media) break;
      } else if ((*got)[0] == 3) {
        parity.push_back(std::move(*got));
      }
    }
    return resent;
  };
  EXPECT_EQ(take(1500ms, 20s, 0), 0u);
  waiter.join();
  ASSERT_GT(media.size(), 20u);
  ASSERT_FALSE(parity.empty());

  // Rebuild one datagram of a complete group from the others and its parity.
  bool rebuilt = false;
  // Layout by byte: kind in 0, first sequence number in 1 and 2, count in 3, XOR of the lengths in
  // 4 and 5, then the XOR of the datagrams.
  for (const Bytes& p : parity) {
    const auto first = load_be<std::uint16_t>(p.data() + 1);
    const std::uint8_t count = p[3];
    ASSERT_EQ(count, 5);
    bool whole = true;
    // The cast keeps the sum in 16 bits: a group starting at 65534 continues with 65535, 0, 1 and
    // 2.
    for (std::uint16_t k = 0; k < count; ++k) whole = whole && media.contains(static_cast<std::uint16_t>(first + k));
    if (!whole) continue;
    const auto lost = static_cast<std::uint16_t>(first + 2);
    Bytes acc(p.begin() + 6, p.end());
    std::uint16_t length = load_be<std::uint16_t>(p.data() + 4);
    for (std::uint16_t k = 0; k < count; ++k) {
      const auto seq = static_cast<std::uint16_t>(first + k);
      if (seq == lost) continue;
      const Bytes& d = media[seq];
      // Shorter datagrams count as padded with zeros, and XOR with zero changes nothing, so the
      // loop may stop at each one's own size.
      for (std::size_t i = 0; i < d.size(); ++i) acc[i] ^= d[i];
      length = static_cast<std::uint16_t>(length ^ d.size());
    }
    // With the other four lengths XORed out, the lost one's length remains. It must fit the body,
    // since the resize is meant only to cut padding.
    ASSERT_LE(length, acc.size());
    acc.resize(length);
    EXPECT_EQ(acc, media[lost]);
    rebuilt = true;
    break;
  }
  EXPECT_TRUE(rebuilt);

  // Ask for two of them again, through the loss report entry.
  MediaNackEntry nack(MediaNackParts{.media_nack_sender = parts.media_nack_sender});
  // The map is ordered by number, so these are its first and fourth entries and must differ.
  const std::uint16_t a = media.begin()->first;
  const std::uint16_t b = std::next(media.begin(), 3)->first;
  nack.on_media_nack({a, b, a});
  // Each once, whatever the list repeats.
  EXPECT_EQ(take(1s, 10s, 0), 2u);

  for (auto& t : parts.stream_tasks->take_all()) t.abort();
  rt.shutdown();
}

}  // namespace
}  // namespace kestrune::app::host

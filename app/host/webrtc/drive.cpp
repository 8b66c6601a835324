#include "app/host/webrtc/drive.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/race.hpp"

namespace kestrune::app::host::webrtc {

namespace asio = boost::asio;
using core::runtime::Task;

namespace {

using Readable = std::tuple<boost::system::error_code>;
// At most this many datagrams are taken per wake-up before the other inputs get a turn.
constexpr int kDatagramsPerTurn = 64;

rtc::Endpoint endpoint_of(const asio::ip::udp::endpoint& e) {
  if (!e.address().is_v4()) return {};
  return rtc::Endpoint{e.address().to_v4().to_uint(), e.port()};
}

// The close_notify and whatever else the engine still has, sent once.
void send_closing_output(RtcPeer& peer) {
  peer.rtc->close();
  for (int i = 0; i < 64; ++i) {
    rtc::Output out = peer.rtc->poll_output();
    auto* t = std::get_if<rtc::Transmit>(&out);
    if (!t) {
      if (std::holds_alternative<rtc::Timeout>(out)) break;
      continue;
    }
    peer.send(*t);
  }
}

}  // namespace

Task<> drive_peer(std::unique_ptr<RtcPeer> peer, core::runtime::Receiver<MediaItem> media,
                  core::runtime::Clock& clock) {
  std::vector<std::uint8_t> buffer(kPeerReceiveBufferBytes);
  asio::ip::udp::endpoint from;
  peer->drain_outputs();
  for (;;) {
    if (peer->dead) break;
    const platform::MonoTime now = clock.now();
    if (!peer->connected && now - peer->started > kConnectLimit) {
      core::log::write_outside(core::log::Level::Info, kLogTarget, kDidNotConnectLog);
      break;
    }
    platform::MonoTime wake = std::max(now, peer->next_timeout);
    // The connect limit must be looked at even when the engine sleeps longer.
    if (!peer->connected) wake = std::min(wake, peer->started + kConnectLimit + std::chrono::nanoseconds(1));

    // Waiting for readability, not receiving: the race's loser is cancelled,
    // and a cancelled wait loses no datagram.
    Task<Readable> receiving =
        peer->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    Task<std::optional<MediaItem>> next_item = media.receive();
    Task<void> sleeping = clock.sleep_until(wake);
    auto inputs = core::runtime::race(std::move(receiving), std::move(next_item));
    auto racing = core::runtime::race(std::move(inputs), std::move(sleeping));
    auto woke = co_await std::move(racing);

    // The race flattens the inner one: a datagram, a media item, or the timer.
    if (std::holds_alternative<Readable>(woke)) {
      for (int i = 0; i < kDatagramsPerTurn && !peer->dead; ++i) {
        boost::system::error_code ec;
        const std::size_t n = peer->socket.receive_from(asio::buffer(buffer), from, 0, ec);
        if (ec) break;  // nothing more now; other receive errors are ignored
        if (n == 0) continue;
        const std::span<const std::uint8_t> bytes(buffer.data(), n);
        const rtc::Endpoint source = endpoint_of(from);
        if (!peer->rtc->accepts(source, peer->host_addr, bytes)) continue;
        auto r = peer->rtc->handle_input(source, peer->host_addr, bytes, clock.now());
        if (!r) peer->dead = true;
        peer->drain_outputs();
      }
    } else if (auto* item = std::get_if<1>(&woke)) {
      if (!*item) break;
      peer->forward_rtp((*item)->kind == MediaItem::Kind::Video, (*item)->datagram, clock.now());
    } else {
      auto r = peer->rtc->handle_timeout(clock.now());
      if (!r) peer->dead = true;
    }
    peer->drain_outputs();
  }
  peer->dead = true;
  peer->set_live(false);
  send_closing_output(*peer);
  co_return;
}

}  // namespace kestrune::app::host::webrtc

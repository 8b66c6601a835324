// Datagram dispatch: relay frames by the relay's exact address, peer messages
// from everyone else, each kind to its stage by type.

#include "kestrune-core/connection/dispatch.hpp"

#include <optional>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/control_strand.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/punch.hpp"
#include "kestrune-core/connection/relay_frames.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

namespace {

// A peer message that needs the handshake lock: its handling goes to the
// control strand. What needs no lock (Hello, queued for the handshake
// budget) is done here.
void on_peer_msg(NodeCore& node, const proto::BorrowedPeerMsg& msg, ByteView datagram, const SocketAddress& from) {
  const bool relay_only = node.network_mode() == NetworkMode::RelayOnly;
  auto queue = [&] { offer_control(node, datagram, from, false); };
  std::visit(overloaded{[&](const proto::Punch&) { if (!relay_only) queue(); },
                        [&](const proto::PunchAck&) { if (!relay_only) queue(); },
                        [&](const proto::PunchSigned&) { if (!relay_only) queue(); },
                        [&](const proto::PunchAckSigned&) { if (!relay_only) queue(); },
                        [&](const proto::HelloAck&) { queue(); },
                        // Data is delivered before it gets here.
                        [&](const proto::Data&) {},
                        [&](const proto::PeerReserved&) {},
                        [&](const proto::Hello& hello) {
                          if (relay_only) {
                            log::debug_outside(kHandlersLogTarget, kHelloRefusedRelayOnly,
                                               {{"session", hello.session}, {"from", from.to_string()}});
                            return;
                          }
                          offer_handshake(node, from, datagram, from);
                        }},
             msg);
}

// On the control strand, with the handshake lock where the stage needs it.
asio::awaitable<void> on_queued_peer_msg(NodeCore& node, proto::BorrowedPeerMsg& msg, ByteView datagram,
                                         const SocketAddress& from) {
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  co_await std::visit(
      overloaded{[&](const proto::Punch& punch) { return on_punch(node, punch, from); },
                 [&](const proto::PunchAck& ack) -> asio::awaitable<void> {
                   auto state = co_await lock_state(node);
                   on_punch_ack(node, *state, ack, from);
                 },
                 [&](const proto::PunchSigned& punch) { return on_punch_signed(node, punch, from); },
                 [&](const proto::PunchAckSigned& ack) -> asio::awaitable<void> {
                   auto state = co_await lock_state(node);
                   on_punch_ack_signed(node, *state, ack, from);
                 },
                 [&](const proto::HelloAck& ack) {
                   return on_hello_ack(node, ack, ext::read(datagram, ext::Carrier::HelloDatagram), from);
                 },
                 [&](const auto&) { return nothing(); }},
      msg);
}

struct DataInDatagram {
  std::uint64_t session = 0;
  std::uint64_t seq = 0;
  ByteView payload;
};
enum class DatagramKind { Data, Dropped, Other };

// Session data straight from a peer, or inside the relay's frame.
DatagramKind read_data(NodeCore& node, ByteView datagram, const SocketAddress& from, DataInDatagram& out) {
  if (from == node.relay_addr()) {
    auto frame = proto::decode_relay_frame(datagram);
    if (!frame) return DatagramKind::Other;
    const auto* relayed = std::get_if<proto::Relayed>(&frame.value());
    if (!relayed) return DatagramKind::Other;
    // Only session data travels inside a relayed frame. The relay routes
    // by the frame's session, so that names the session, not the id the
    // sender wrote into the inner message.
    auto inner = proto::decode_peer_msg(relayed->data);
    if (!inner) return DatagramKind::Dropped;
    const auto* data = std::get_if<proto::Data>(&inner.value());
    if (!data) return DatagramKind::Dropped;
    out = DataInDatagram{.session = relayed->session, .seq = data->seq, .payload = data->payload};
    return DatagramKind::Data;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) return DatagramKind::Dropped;
  const auto* data = std::get_if<proto::Data>(&msg.value());
  if (!data) return DatagramKind::Other;
  out = DataInDatagram{.session = data->session, .seq = data->seq, .payload = data->payload};
  return DatagramKind::Data;
}

}  // namespace

asio::awaitable<void> handle_control_datagram(NodeCore& node, ByteView datagram, SocketAddress from) {
  if (from == node.relay_addr()) {
    auto frame = proto::decode_relay_frame(datagram);
    if (!frame) co_return;
    co_await on_relay_frame(node, frame.value(), datagram);
    co_return;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) co_return;
  on_peer_msg(node, msg.value(), datagram, from);
}

asio::awaitable<void> handle_queued_control(NodeCore& node, const ControlDatagram& queued) {
  if (queued.data) {
    DataInDatagram data;
    if (read_data(node, queued.datagram, queued.from, data) == DatagramKind::Data)
      (void)deliver_data(node, data.session, data.seq, data.payload);
    co_return;
  }
  if (queued.from == node.relay_addr()) {
    auto frame = proto::decode_relay_frame(queued.datagram);
    if (!frame) co_return;
    if (const auto* found = std::get_if<proto::PeerFound>(&frame.value())) co_await on_peer_found(node, *found);
    co_return;
  }
  auto msg = proto::decode_peer_msg(queued.datagram);
  if (!msg) co_return;
  co_await on_queued_peer_msg(node, msg.value(), queued.datagram, queued.from);
}

bool deliver_if_data(NodeCore& node, ByteView datagram, const SocketAddress& from) {
  DataInDatagram data;
  switch (read_data(node, datagram, from, data)) {
    case DatagramKind::Other:
      return false;
    case DatagramKind::Dropped:
      return true;
    case DatagramKind::Data:
      break;
  }
  // Session data is nearly all the traffic: opened and queued right here,
  // on the receiving thread, under the table's route lock alone.
  if (!node.control.holds_data() && deliver_data(node, data.session, data.seq, data.payload)) return true;
  if (node.control.holds_data() || node.control.busy()) offer_control(node, datagram, from, true);
  return true;
}

bool deliver_data(NodeCore& node, std::uint64_t session, std::uint64_t seq, ByteView payload) {
  auto route = node.state.sessions.route(session);
  if (!route) return false;
  auto plain = crypto::open_copy(*route->cipher, seq, payload);
  if (!plain) return true;
  if (!route->queue) return true;
  if (route->queue->push(std::move(plain).value()) != Pushed::full) return true;
  if (const auto dropped = route->queue->drop_report(node.clock().now()))
    log::warn_outside(kHandlersLogTarget, kInboxFullLog, {{"session", session}, {"dropped", *dropped}});
  return true;
}

}  // namespace kestrune::core::connection

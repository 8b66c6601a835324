// Datagram dispatch: relay frames by the relay's exact address, peer messages
// from everyone else, each kind to its stage by type.

#include "kestrune-core/connection/dispatch.hpp"

#include <optional>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/connect.hpp"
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

asio::awaitable<void> on_peer_msg(NodeCore& node, proto::BorrowedPeerMsg& msg, ByteView datagram,
                                  const SocketAddress& from) {
  const bool relay_only = node.network_mode() == NetworkMode::RelayOnly;
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  co_await std::visit(
      overloaded{
          [&](const proto::Punch& punch) { return relay_only ? nothing() : on_punch(node, punch, from); },
          [&](const proto::PunchAck& ack) -> asio::awaitable<void> {
            if (relay_only) co_return;
            auto state = co_await lock_state(node);
            on_punch_ack(node, *state, ack, from);
          },
          // Data is delivered before it gets here.
          [&](const proto::Data&) { return nothing(); },
          [&](const proto::PeerReserved&) { return nothing(); },
          [&](const proto::Hello& hello) -> asio::awaitable<void> {
            if (relay_only) {
              log::debug(kHandlersLogTarget, kHelloRefusedRelayOnly,
                         {{"session", hello.session}, {"from", from.to_string()}});
              co_return;
            }
            offer_handshake(node, from, datagram, from);
          },
          [&](const proto::HelloAck& ack) {
            return on_hello_ack(node, ack, ext::read(datagram, ext::Carrier::HelloDatagram), from);
          },
          [&](const proto::PunchSigned& punch) {
            return relay_only ? nothing() : on_punch_signed(node, punch, from);
          },
          [&](const proto::PunchAckSigned& ack) -> asio::awaitable<void> {
            if (relay_only) co_return;
            auto state = co_await lock_state(node);
            on_punch_ack_signed(node, *state, ack, from);
          }},
      msg);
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
  co_await on_peer_msg(node, msg.value(), datagram, from);
}

bool deliver_if_data(NodeCore& node, ByteView datagram, const SocketAddress& from) {
  if (from == node.relay_addr()) {
    auto frame = proto::decode_relay_frame(datagram);
    if (!frame) return false;
    const auto* relayed = std::get_if<proto::Relayed>(&frame.value());
    if (!relayed) return false;
    // Only session data travels inside a relayed frame. The relay routes
    // by the frame's session, so that names the session, not the id the
    // sender wrote into the inner message.
    auto inner = proto::decode_peer_msg(relayed->data);
    if (!inner) return true;  // dropped
    if (const auto* data = std::get_if<proto::Data>(&inner.value()))
      deliver_data(node, relayed->session, data->seq, data->payload);
    return true;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) return true;
  // Session data is nearly all the traffic: opened and queued right here,
  // on the receiving thread, without the state lock.
  const auto* data = std::get_if<proto::Data>(&msg.value());
  if (!data) return false;
  deliver_data(node, data->session, data->seq, data->payload);
  return true;
}

void deliver_data(NodeCore& node, std::uint64_t session, std::uint64_t seq, ByteView payload) {
  auto route = node.state.sessions.route(session);
  if (!route) return;
  auto plain = crypto::open_copy(*route->cipher, seq, payload);
  if (!plain) return;
  if (!route->queue) return;
  if (route->queue->push(std::move(plain).value()) != Pushed::full) return;
  if (const auto dropped = route->queue->drop_report(node.clock().now()))
    log::warn(kHandlersLogTarget, kInboxFullLog, {{"session", session}, {"dropped", *dropped}});
}

}  // namespace kestrune::core::connection

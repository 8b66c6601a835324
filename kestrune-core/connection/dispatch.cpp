// Datagram dispatch: relay frames by the relay's exact address, peer messages
// from everyone else; session data opened outside the lock and queued.

#include <optional>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

asio::awaitable<void> Node::handle_datagram(ByteView datagram, SocketAddress from) {
  if (from == relay_addr_) {
    auto frame = proto::decode_relay_frame(datagram);
    if (!frame) co_return;
    if (auto* relayed = std::get_if<proto::Relayed>(&frame.value())) {
      // Only session data travels inside a relayed frame. The relay routes
      // by the frame's session, so that names the session, not the id the
      // sender wrote into the inner message.
      auto inner = proto::decode_peer_msg(relayed->data);
      if (!inner) co_return;
      if (const auto* data = std::get_if<proto::Data>(&inner.value())) {
        deliver_data(relayed->session, data->seq, data->payload);
      }
      co_return;
    }
    co_await on_relay_frame(frame.value());
    co_return;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) co_return;
  // Session data is nearly all the traffic: opened and queued right here,
  // on the receiving thread, without the state lock.
  if (const auto* data = std::get_if<proto::Data>(&msg.value())) {
    deliver_data(data->session, data->seq, data->payload);
    co_return;
  }
  co_await on_peer_msg(msg.value(), datagram, from);
}

asio::awaitable<void> Node::on_peer_msg(proto::BorrowedPeerMsg& msg, ByteView datagram, const SocketAddress& from) {
  const bool relay_only = network_mode_ == NetworkMode::RelayOnly;
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  co_await std::visit(
      overloaded{
          [&](const proto::Punch& punch) { return relay_only ? nothing() : on_punch(punch, from); },
          [&](const proto::PunchAck& ack) -> asio::awaitable<void> {
            if (relay_only) co_return;
            auto state = co_await lock_state();
            on_punch_ack(*state, ack, from);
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
            co_await on_direct_hello(hello, ext::read(datagram, ext::Carrier::HelloDatagram), from);
          },
          [&](const proto::HelloAck& ack) {
            return on_hello_ack(ack, ext::read(datagram, ext::Carrier::HelloDatagram), from);
          },
          [&](const proto::PunchSigned& punch) { return relay_only ? nothing() : on_punch_signed(punch, from); },
          [&](const proto::PunchAckSigned& ack) -> asio::awaitable<void> {
            if (relay_only) co_return;
            auto state = co_await lock_state();
            on_punch_ack_signed(*state, ack, from);
          }},
      msg);
}

void Node::deliver_data(std::uint64_t session, std::uint64_t seq, ByteView payload) {
  auto route = state_.sessions.route(session);
  if (!route) return;
  auto plain = crypto::open_copy(*route->cipher, seq, payload);
  if (!plain) return;
  if (route->queue) (void)route->queue->push(std::move(plain).value());
}

asio::awaitable<void> Node::on_punch(const proto::Punch& punch, const SocketAddress& from) {
  {
    auto state = co_await lock_state();
    if (SessionEntry* entry = state->sessions.find(punch.session)) {
      (void)offer_path(*entry, from, PathRule::Unsigned);
    } else {
      auto pending = state->pending.find(punch.session);
      if (pending == state->pending.end() || !pending->second.open) co_return;
    }
  }
  const auto answer = proto::encode_punch_ack(punch.session, punch.seq);
  (void)co_await send_to(from, answer);
}

void Node::on_punch_ack(NodeState& locked, const proto::PunchAck& ack, const SocketAddress& from) {
  SessionEntry* entry = locked.sessions.find(ack.session);
  if (entry && offer_path(*entry, from, PathRule::Unsigned)) punch_confirmed(locked, ack.session);
}

asio::awaitable<void> Node::on_punch_signed(const proto::PunchSigned& punch, const SocketAddress& from) {
  proto::PunchTag tag;
  {
    auto state = co_await lock_state();
    SessionEntry* entry = state->sessions.find(punch.session);
    if (!entry) co_return;
    const crypto::SessionCipherRef cipher = current_cipher(*entry);
    if (!crypto::verify_empty(*cipher, crypto::PunchKind::Punch, punch.seq, punch.tag)) co_return;
    (void)offer_path(*entry, from, PathRule::Signed);
    tag = crypto::seal_empty(*cipher, crypto::PunchKind::PunchAck, punch.seq);
  }
  const auto answer = proto::encode_punch_ack_signed(punch.session, punch.seq, tag);
  (void)co_await send_to(from, answer);
}

void Node::on_punch_ack_signed(NodeState& locked, const proto::PunchAckSigned& ack, const SocketAddress& from) {
  SessionEntry* entry = locked.sessions.find(ack.session);
  if (!entry) return;
  if (!crypto::verify_empty(*current_cipher(*entry), crypto::PunchKind::PunchAck, ack.seq, ack.tag)) return;
  if (offer_path(*entry, from, PathRule::Signed)) punch_confirmed(locked, ack.session);
}

}  // namespace kestrune::core::connection

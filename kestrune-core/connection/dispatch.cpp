// Datagram dispatch: relay frames by the relay's exact address, peer messages
// from everyone else; session data opened outside the lock and queued.

#include <optional>
#include <variant>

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
        if (!try_deliver_data(relayed->session, data->seq, data->payload))
          co_await deliver_data(relayed->session, data->seq, data->payload);
      }
      co_return;
    }
    co_await on_relay_frame(frame.value());
    co_return;
  }
  auto msg = proto::decode_peer_msg(datagram);
  if (!msg) co_return;
  // Session data is nearly all the traffic: delivered at once while the
  // lock is free (arrival order still holds), else after waiting for it.
  if (const auto* data = std::get_if<proto::Data>(&msg.value())) {
    if (!try_deliver_data(data->session, data->seq, data->payload))
      co_await deliver_data(data->session, data->seq, data->payload);
    co_return;
  }
  co_await on_peer_msg(msg.value(), datagram, from);
}

asio::awaitable<void> Node::on_peer_msg(proto::BorrowedPeerMsg& msg, ByteView datagram, const SocketAddress& from) {
  const bool relay_only = network_mode_ == NetworkMode::RelayOnly;
  switch (msg.index()) {
    case 0:
      if (!relay_only) co_await on_punch(std::get<proto::Punch>(msg), from);
      co_return;
    case 1:
      if (!relay_only) {
        auto state = co_await lock_state();
        on_punch_ack(*state, std::get<proto::PunchAck>(msg), from);
      }
      co_return;
    case 2:  // Data: delivered before it gets here
    case 3:
      co_return;
    case 4: {
      const auto& hello = std::get<proto::Hello>(msg);
      if (relay_only) {
        log::debug(kHandlersLogTarget, kHelloRefusedRelayOnly,
                   {{"session", hello.session}, {"from", from.to_string()}});
        co_return;
      }
      co_await on_direct_hello(hello, ext::read(datagram, ext::Carrier::HelloDatagram), from);
      co_return;
    }
    case 5:
      co_await on_hello_ack(std::get<proto::HelloAck>(msg), ext::read(datagram, ext::Carrier::HelloDatagram), from);
      co_return;
    case 6:
      if (!relay_only) co_await on_punch_signed(std::get<proto::PunchSigned>(msg), from);
      co_return;
    case 7:
      if (!relay_only) {
        auto state = co_await lock_state();
        on_punch_ack_signed(*state, std::get<proto::PunchAckSigned>(msg), from);
      }
      co_return;
    default:
      co_return;
  }
}

namespace {

void open_and_push(const crypto::SessionCipher& cipher, std::uint64_t seq, ByteView payload,
                   runtime::Sender<Bytes>* queue) {
  auto plain = crypto::open_copy(cipher, seq, payload);
  if (!plain) return;
  if (queue) (void)queue->try_send(std::move(plain).value());
}

}  // namespace

bool Node::try_deliver_data(std::uint64_t session, std::uint64_t seq, ByteView payload) {
  crypto::SessionCipherRef cipher;
  std::shared_ptr<runtime::Sender<Bytes>> queue;
  {
    auto guard = state_lock_.try_acquire();
    if (!guard) return false;
    SessionEntry* entry = state_.sessions.find(session);
    if (!entry) return true;
    cipher = entry->cipher;
    if (entry->inbound) queue = entry->inbound->tx;
  }
  open_and_push(*cipher, seq, payload, queue.get());
  return true;
}

asio::awaitable<void> Node::deliver_data(std::uint64_t session, std::uint64_t seq, ByteView payload) {
  crypto::SessionCipherRef cipher;
  std::shared_ptr<runtime::Sender<Bytes>> queue;
  {
    auto state = co_await lock_state();
    SessionEntry* entry = state->sessions.find(session);
    if (!entry) co_return;
    cipher = entry->cipher;
    if (entry->inbound) queue = entry->inbound->tx;
  }
  open_and_push(*cipher, seq, payload, queue.get());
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
    if (!crypto::verify_empty(*entry->cipher, crypto::PunchKind::Punch, punch.seq, punch.tag)) co_return;
    (void)offer_path(*entry, from, PathRule::Signed);
    tag = crypto::seal_empty(*entry->cipher, crypto::PunchKind::PunchAck, punch.seq);
  }
  const auto answer = proto::encode_punch_ack_signed(punch.session, punch.seq, tag);
  (void)co_await send_to(from, answer);
}

void Node::on_punch_ack_signed(NodeState& locked, const proto::PunchAckSigned& ack, const SocketAddress& from) {
  SessionEntry* entry = locked.sessions.find(ack.session);
  if (!entry) return;
  if (!crypto::verify_empty(*entry->cipher, crypto::PunchKind::PunchAck, ack.seq, ack.tag)) return;
  if (offer_path(*entry, from, PathRule::Signed)) punch_confirmed(locked, ack.session);
}

}  // namespace kestrune::core::connection

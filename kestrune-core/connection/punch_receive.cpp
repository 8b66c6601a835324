// Received punches and punch answers: a session's path may move to where an
// accepted one came from, and a connect that waits for the path check wakes.

#include <variant>

#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/connection/punch.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

namespace {

// The peer's IP as its blob was checked against; an entry without one (a
// direct session) takes it as the datagrams first showed it: the accepted
// Hello's source, else the address the entry starts from.
SocketAddress observed_of(const SessionEntry& entry) {
  if (entry.candidates.observed_ip) return *entry.candidates.observed_ip;
  if (entry.canonical_ip) return *entry.canonical_ip;
  return observed_ip_of(entry.peer_addr);
}

// The entry's cipher as a send may have just swapped it.
crypto::SessionCipherRef current_cipher(NodeCore& node, const SessionEntry& entry) {
  auto routes = node.state.sessions.lock_routes();
  return entry.cipher;
}

}  // namespace

bool offer_path(NodeCore& node, SessionEntry& entry, const SocketAddress& from, PathRule rule) {
  PathRecord record{.path = entry.peer_addr, .candidates = entry.candidates, .relayed = entry.relayed,
                    .confirmed = entry.path_confirmed};
  record.candidates.observed_ip = observed_of(entry);
  const bool accepted =
      rule == PathRule::Signed ? offer_path_signed(record, from) : offer_path_unsigned(record, from);
  if (!accepted) return false;
  auto routes = node.state.sessions.lock_routes();  // a send reads the path
  entry.peer_addr = record.path;
  entry.relayed = record.relayed;
  entry.path_confirmed = record.confirmed;
  return true;
}

asio::awaitable<void> on_punch(NodeCore& node, const proto::Punch& punch, const SocketAddress& from) {
  {
    auto state = co_await lock_state(node);
    if (SessionEntry* entry = state->sessions.find(punch.session)) {
      (void)offer_path(node, *entry, from, PathRule::Unsigned);
    } else {
      auto pending = state->pending.find(punch.session);
      if (pending == state->pending.end() || !pending->second.open) co_return;
    }
  }
  const auto answer = proto::encode_punch_ack(punch.session, punch.seq);
  (void)co_await node.send_to(from, answer);
}

void on_punch_ack(NodeCore& node, NodeState& locked, const proto::PunchAck& ack, const SocketAddress& from) {
  SessionEntry* entry = locked.sessions.find(ack.session);
  if (entry && offer_path(node, *entry, from, PathRule::Unsigned)) wake_punch_waiter(locked.pending, ack.session);
}

asio::awaitable<void> on_punch_signed(NodeCore& node, const proto::PunchSigned& punch, const SocketAddress& from) {
  proto::PunchTag tag;
  {
    auto state = co_await lock_state(node);
    SessionEntry* entry = state->sessions.find(punch.session);
    if (!entry) co_return;
    const crypto::SessionCipherRef cipher = current_cipher(node, *entry);
    if (!crypto::verify_empty(*cipher, crypto::PunchKind::Punch, punch.seq, punch.tag)) co_return;
    (void)offer_path(node, *entry, from, PathRule::Signed);
    tag = crypto::seal_empty(*cipher, crypto::PunchKind::PunchAck, punch.seq);
  }
  const auto answer = proto::encode_punch_ack_signed(punch.session, punch.seq, tag);
  (void)co_await node.send_to(from, answer);
}

void on_punch_ack_signed(NodeCore& node, NodeState& locked, const proto::PunchAckSigned& ack,
                         const SocketAddress& from) {
  SessionEntry* entry = locked.sessions.find(ack.session);
  if (!entry) return;
  if (!crypto::verify_empty(*current_cipher(node, *entry), crypto::PunchKind::PunchAck, ack.seq, ack.tag)) return;
  if (offer_path(node, *entry, from, PathRule::Signed)) wake_punch_waiter(locked.pending, ack.session);
}

}  // namespace kestrune::core::connection

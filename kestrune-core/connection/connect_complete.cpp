// Answers to our own connects: the checks in their order, the initiator's
// half of the key agreement, the session entry, and the hand-over of the
// finished session to the waiting connect.

#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

// Turns an answer to one of our connects into a session entry and hands the result to the waiting
// connect. on_hello_ack takes the state lock, deals with a session that already exists, and
// otherwise lets on_answer check the answer against the pending entry, derive the cipher by the v6
// handshake or the v5 key agreement, and insert the session. on_answer does not complete the
// pending connect; that is left to its caller. Later the connect calls attach_inbound, which
// rebuilds the entry with an inbound queue.
bool on_answer(NodeCore& node, NodeState& locked, std::uint64_t session, const proto::PublicKey& key,
               const proto::Salt& salt, const AnswerSource& source, const std::optional<ext::Extension>& extension) {
  const bool relay = std::holds_alternative<RelayAnswerSource>(source);
  auto it = locked.pending.find(session);

  // The pin is compared before any key work, so an answer under another key marks the connect as
  // an identity mismatch and creates no session.
  if (it != locked.pending.end() && it->second.open && it->second.expected_key && *it->second.expected_key != key) {
    warn_limited(node, kHandlersLogTarget, relay ? kPeerFoundPinMismatchLog : kHelloAckPinMismatchLog, {{"session", session}});
    mark_identity_mismatch(locked.pending, session);
    return false;
  }
  // open turns false once an answer is accepted, so a second answer for the same session stops
  // here and cannot replace the cipher.
  if (it == locked.pending.end() || !it->second.open) {
    warn_limited(node, kHandlersLogTarget, relay ? kPeerFoundUnknownLog : kHelloAckUnknownLog, {{"session", session}});
    return false;
  }
  PendingConnect& entry = it->second;
  const proto::Salt our_salt = entry.our_salt;
  // Copied because entry.waiter is reset below, while the relay record still needs the reference.
  const std::weak_ptr<ConnectWaiter> waiter = entry.waiter;

  crypto::SessionCipherRef cipher;
  std::optional<crypto::HandshakeHash> hash;
  if (entry.v6 && entry.v6->state && extension) {
    if (extension->pattern == noise::kPatternRefused) {
      // The state stays: a valid answer may still follow.
      warn_limited(node, kHandlersLogTarget, kV6RefusedLog, {{"session", session}});
      return false;
    }
    noise::V6InitiatorState state = std::move(*entry.v6->state);
    // Moving out of the optional leaves it engaged; only reset() makes the test above see that the
    // state is spent.
    entry.v6->state.reset();
    if (extension->pattern != state.pattern) {
      warn_limited(node, kHandlersLogTarget, kV6OtherPatternLog, {{"session", session}});
      return false;
    }
    auto result = noise::read_v6_answer(std::move(state), extension->message);
    if (!result) {
      warn_limited(node, kHandlersLogTarget, kV6AnswerInvalidLog,
                {{"session", session}, {"error", noise::error_text(result.error())}});
      return false;
    }
    // key is the one the answer states outside the handshake. It becomes peer_key, so it must
    // equal the static key the handshake yielded.
    if (result.value().peer_static_key != key) {
      warn_limited(node, kHandlersLogTarget, kV6KeyNotClearLog, {{"session", session}});
      return false;
    }
    cipher = crypto::SessionCipher::from_v6(result.value().handshake_hash, result.value().first_split_key,
                                            result.value().second_split_key, crypto::Role::Initiator, node.clock());
    hash = result.value().handshake_hash;
  } else {
    // This branch has no v6 handshake to finish. If the connect expects v6, the answer is refused
    // and marked as a downgrade before any v5 keys are derived.
    if (entry.v6 && entry.v6->expect_v6) {
      warn_limited(node, kHandlersLogTarget, kDowngradeLog, {{"session", session}});
      mark_downgrade(locked.pending, session);
      return false;
    }
    auto v5 = crypto::SessionCipher::from_v5(node.secret_key, node.public_key(), key, our_salt, salt, session,
                                             crypto::Role::Initiator, node.clock());
    if (!v5) {
      warn_limited(node, kHandlersLogTarget, kAnswerBadKeyLog,
                {{"session", session}, {"error", crypto::error_text(v5.error())}});
      return false;
    }
    cipher = std::move(v5.value());
  }

  SessionEntry fresh;
  fresh.cipher = std::move(cipher);
  fresh.peer_key = key;
  fresh.our_salt = our_salt;
  fresh.handshake_hash = hash;
  fresh.connect_owner = waiter;
  std::visit(overloaded{[&](const RelayAnswerSource& r) {
                          fresh.peer_addr = r.target_addr;
                          fresh.relayed = true;
                        },
                        [&](const DirectAnswerSource& d) {
                          fresh.peer_addr = d.from;
                          fresh.relayed = false;
                        }},
             source);
  locked.sessions.insert(session, std::move(fresh));

  entry.open = false;
  entry.waiter.reset();
  entry.v6.reset();
  if (const auto* r = std::get_if<RelayAnswerSource>(&source)) {
    // Keeps the relay's rate cap until connect_relay collects it with take_relay_answer_record. A
    // direct answer has nothing to keep, so its entry goes once it is spent.
    entry.relay_answer = RelayAnswerRecord{.waiter = waiter, .rate_cap_kbps = r->rate_cap_kbps};
  } else if (entry.spent()) {
    locked.pending.erase(it);
  }
  return true;
}

asio::awaitable<void> on_hello_ack(NodeCore& node, const proto::HelloAck& ack, std::optional<ext::Extension> extension,
                                   const SocketAddress& from) {
  auto state = co_await lock_state(node);
  // A repeated HelloAck finds the session already there. The session keeps its cipher and only the
  // waiting connect is completed, unless the open connect pinned another key; then the session is
  // erased.
  if (SessionEntry* live = state->sessions.find(ack.session)) {
    const auto pinned = pinned_key_of_open(state->pending, ack.session);
    if (pinned && *pinned != live->peer_key) {
      warn_limited(node, kHandlersLogTarget, kHelloAckEvictLog, {{"session", ack.session}});
      state->sessions.erase(ack.session);
      mark_identity_mismatch(state->pending, ack.session);
      co_return;
    }
    complete_pending(state->pending, ack.session, ConnectKind::Direct, ack.session);
    co_return;
  }
  if (on_answer(node, *state, ack.session, ack.pubkey, ack.salt, DirectAnswerSource{.from = from}, extension)) {
    const bool live = state->sessions.contains(ack.session);
    complete_pending(state->pending, ack.session, ConnectKind::Direct,
                     live ? std::optional<std::uint64_t>(ack.session) : std::nullopt);
  }
}

Session attach_inbound(NodeCore& node, NodeState& locked, ConnectHandle& handle, std::uint64_t id) {
  // The id must be present, as the pointer is used unchecked; both connects look it up under the
  // same lock first.
  SessionEntry* entry = locked.sessions.find(id);
  SessionEntry kept = std::move(*entry);
  NewSession fresh{.peer_addr = kept.peer_addr,
                   .cipher = kept.cipher,
                   .peer_key = kept.peer_key,
                   .relayed = kept.relayed,
                   .handshake_hash = kept.handshake_hash};
  Session session = install_session(node, locked, id, std::move(fresh));
  // Looked up again because install_session sets up the entry anew. The fields copied back are
  // ones NewSession is not given here, and send_seq goes on from its old value since the cipher is
  // the same.
  SessionEntry* now = locked.sessions.find(id);
  now->send_seq = kept.send_seq;
  now->stored_answer = std::move(kept.stored_answer);
  now->our_salt = kept.our_salt;
  now->canonical_ip = kept.canonical_ip;
  now->path_confirmed = kept.path_confirmed;
  // Later punches from the target's other addresses are checked against it.
  now->candidates = std::move(kept.candidates);
  handle.queue_id = session.queue_id();
  return session;
}

}  // namespace kestrune::core::connection

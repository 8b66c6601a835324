// Inbound Hello, consumed: admission, then the responder's side of the v5 or
// v6 handshake, giving the session to install or the refusal to send.

#include "kestrune-core/connection/hello.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/hello_answer.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

namespace {

// An entry that counts toward the caps: made from a Hello, and its caller
// not yet decided on by the host.
bool counts(const SessionEntry& entry) {
  // An entry without a link still counts. Once its link is released it stops counting, though it
  // stays in the table.
  return entry.canonical_ip && !(entry.link && entry.link->released.load(std::memory_order_acquire));
}

}  // namespace

// Needs the state lock held. An existing session is looked for before the caps are checked, so a
// resent Hello is still answered when the table is full.
Admission admit_hello(NodeCore& node, NodeState& locked, std::uint64_t session, const HelloSource& source) {
  const auto* direct = std::get_if<DirectHello>(&source);
  const SocketAddress& from = direct ? direct->from : std::get<RelayedHello>(source).observed;
  if (direct && outbound_in_flight(locked.pending, session)) {
    warn_limited(node, kHandlersLogTarget, kInFlightHelloLog, {{"session", session}});
    return Admission::Drop;
  }
  // Sessions nobody took from the incoming queue in time give their slots back.
  for (const Session& unclaimed : node.incoming.take_unclaimed()) {
    // Done before the look-up and the count below, so a slot given back here is already free for
    // this Hello.
    if (unclaimed.queue_id()) locked.sessions.remove(unclaimed.id(), *unclaimed.queue_id());
  }
  if (SessionEntry* live = locked.sessions.find(session)) {
    if (!direct) return Admission::Existing;
    // A direct Hello that names a live session from another address gets no answer. For a relayed
    // one the address is not compared.
    return live->peer_addr == from ? Admission::Existing : Admission::Drop;
  }
  const SocketAddress group = caller_group(from);
  std::size_t n = 0;
  std::size_t m = 0;
  std::size_t relayed = 0;
  // One pass gives three counts: all counted entries, those of this caller's group, and those that
  // came through the relay.
  locked.sessions.for_each([&](std::uint64_t, const SessionEntry& entry) {
    if (!counts(entry)) return;
    ++n;
    if (caller_group(*entry.canonical_ip) == group) ++m;
    if (entry.relayed) ++relayed;
  });
  // The relayed cap binds relayed Hellos alone: a direct caller is admitted even when the relay's
  // share is used up.
  const bool route_has_room = direct || relayed < kMaxRelayedSessions;
  if (n < kMaxSessionsWithIp && m < kMaxSessionsPerIp && route_has_room) return Admission::Admit;
  // A caller that holds nothing gets in while the cap is full: room is made
  // for it when its session goes in (make_room_for_newcomer).
  if (m == 0 && n < kMaxSessionsWithIp + kNewcomerReserve && route_has_room) return Admission::Admit;
  log::debug_outside(kHandlersLogTarget, kOverCapLog, {{"session", session}, {"from", from.to_string()}});
  return Admission::Drop;
}

// Needs the state lock held, and removes at most one session a call. The newcomer's own group is
// never chosen.
void make_room_for_newcomer(NodeState& locked, const SocketAddress& newcomer) {
  const SocketAddress own = caller_group(newcomer);
  struct Group {
    std::size_t held = 0;
    // Its oldest session (the smallest queue id) that nobody has read from:
    // a caller that has begun to authenticate never loses its session here.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> oldest_unread;  // id, queue id
  };
  std::size_t n = 0;
  std::map<SocketAddress, Group> groups;
  locked.sessions.for_each([&](std::uint64_t id, const SessionEntry& entry) {
    if (!counts(entry)) return;
    // Counted before the newcomer's own group is skipped, since its sessions fill the cap like any
    // other.
    ++n;
    const SocketAddress group = caller_group(*entry.canonical_ip);
    if (group == own) return;
    Group& g = groups[group];
    // Sessions already read from add to the group's size, though they can't be the one removed.
    ++g.held;
    if (!entry.inbound || entry.inbound->tx->read()) return;
    if (!g.oldest_unread || entry.inbound->queue_id < g.oldest_unread->second)
      g.oldest_unread.emplace(id, entry.inbound->queue_id);
  });
  if (n <= kMaxSessionsWithIp) return;
  // A caller with a single session is a newcomer itself: it keeps it.
  const Group* most = nullptr;
  // The largest group with an unread session gives one up. If groups hold 5, 3 and 1, it is the
  // group of 5, or the group of 3 when all five have been read from. On a tie the first in the
  // map's order is taken; if no group qualifies, nothing is removed.
  for (const auto& [group, g] : groups) {
    if (g.oldest_unread && g.held > 1 && (!most || g.held > most->held)) most = &g;
  }
  if (most) locked.sessions.remove(most->oldest_unread->first, most->oldest_unread->second);
}

// Does the public-key work without the state lock and leaves the session table alone. The result
// only says what on_hello does next: answer, refuse or stay silent.
ConsumedHello consume_hello(NodeCore& node, const HelloSource& source, std::uint64_t session,
                            const proto::PublicKey& peer_key, const proto::Salt& peer_salt,
                            const std::optional<ext::Extension>& extension) {
  const auto* direct = std::get_if<DirectHello>(&source);
  const auto* relayed = std::get_if<RelayedHello>(&source);
  std::uint32_t own_id = 0;
  proto::RelayToken token{};
  if (relayed) {
    // The Answer goes through the relay under our registration.
    auto route = relay_route(node);
    // Without a registration no Answer could be sent, so the Hello is dropped before any key work
    // is spent on it.
    if (!route) return DroppedHello{};
    own_id = route->first;
    token = route->second;
  }

  AcceptedHello accepted{.session = session, .source = source, .own_id = own_id, .token = token};
  // Drawn anew for each Hello and fed into the v5 cipher, so consuming the same Hello twice would
  // give two different ciphers. That is why a resend is answered from the live session's stored
  // values.
  accepted.our_salt = ids::random32();
  // The cipher stays null until one of the branches below sets it; the paths that refuse or drop
  // never hand this entry on.
  accepted.fresh = NewSession{.peer_addr = direct ? direct->from : relayed->observed,
                              .cipher = nullptr,
                              .peer_key = peer_key,
                              .relayed = relayed != nullptr,
                              .handshake_hash = std::nullopt,
                              .caller_relay_id = relayed ? relayed->from_id : 0,
                              .facts = nullptr,
                              .awaits_host = true};

  // Both are needed: a v6 node that gets a Hello without an extension takes the v5 path below, and
  // a node not in v6 ignores the extension.
  if (node.is_v6() && extension) {
    // Both sides must feed the same prologue into a Noise handshake or it fails, so the zero ids
    // for a direct Hello are part of what the caller has to match.
    const noise::PrologueContext ctx{.session_id = session,
                                     .initiator_relay_id = relayed ? relayed->from_id : 0,
                                     .responder_relay_id = relayed ? own_id : 0};
    auto result = noise::respond_v6(node.secret_key, ctx, peer_key, peer_salt, extension->pattern, extension->message);
    if (!result) {
      warn_limited(node, kHandlersLogTarget, kV6FirstInvalidLog,
                   {{"session", session}, {"error", noise::error_text(result.error())}});
      // An IK first message is encrypted to a responder key the caller already holds, so one that
      // does not open can mean that key is wrong. This case alone gets a refusal; other failures
      // are dropped without an answer.
      if (extension->pattern == noise::kPatternIK && result.error() == noise::NoiseError::InvalidMessage) {
        return RefusedHello{.session = session, .source = source, .own_id = own_id, .token = token};
      }
      return DroppedHello{};
    }
    // The split gives one key for each direction, and the role says which one sends. The caller
    // has to use the same two keys in the opposite role.
    accepted.fresh.cipher =
        crypto::SessionCipher::from_v6(result.value().handshake_hash, result.value().first_split_key,
                                       result.value().second_split_key, crypto::Role::Responder, node.clock());
    accepted.fresh.handshake_hash = result.value().handshake_hash;
    accepted.answer_extension = ext::build(extension->pattern, result.value().answer);
    // A v6 answer belongs to this one handshake run and can't be made again, so it is kept. A
    // direct session keeps the whole HelloAck, which on_direct_hello resends as it stands; a
    // relayed one keeps just the extension.
    accepted.stored_answer = direct ? hello_ack_with(session, node.public_key(), accepted.our_salt,
                                                     accepted.answer_extension)
                                    : accepted.answer_extension;
    return accepted;
  }
  // The v5 keys depend on both salts and the session id, so the caller can derive them only once
  // it has our salt from the answer.
  auto cipher = crypto::SessionCipher::from_v5(node.secret_key, node.public_key(), peer_key, peer_salt,
                                               accepted.our_salt, session, crypto::Role::Responder, node.clock());
  if (!cipher) {
    const auto text = crypto::error_text(cipher.error());
    if (direct) {
      warn_limited(node, kHandlersLogTarget, kBadPeerKeyDirectLog,
                   {{"session", session}, {"from", direct->from.to_string()}, {"error", text}});
    } else {
      warn_limited(node, kHandlersLogTarget, kBadPeerKeyRelayedLog, {{"session", session}, {"error", text}});
    }
    return DroppedHello{};
  }
  // No stored answer is set here: a v5 HelloAck can be rebuilt from the session's salt.
  accepted.fresh.cipher = std::move(cipher.value());
  return accepted;
}

// The state lock covers the admission only and is let go before the key work and before any send.
asio::awaitable<void> on_direct_hello(NodeCore& node, const proto::Hello& hello,
                                      std::optional<ext::Extension> extension, const SocketAddress& from) {
  std::optional<Bytes> stored;
  proto::Salt salt{};
  {
    auto state = co_await lock_state(node);
    switch (admit_hello(node, *state, hello.session, DirectHello{.from = from})) {
      case Admission::Drop:
        co_return;
      case Admission::Admit:
        break;
      case Admission::Existing: {
        // Not null: admit_hello found this entry under the lock that is still held.
        const SessionEntry* live = state->sessions.find(hello.session);
        // Copied out before the unlock, because the entry may be removed once the lock is gone.
        stored = live->stored_answer;
        salt = live->our_salt;
        // Released before the send, so a slow send does not hold up other handshakes.
        state.unlock();
        // The same bytes again: the peer may have lost our first answer.
        const Bytes answer = stored ? *stored : hello_ack_with(hello.session, node.public_key(), salt, {});
        (void)co_await node.send_to(from, answer);
        co_return;
      }
    }
  }
  HelloSource source = DirectHello{.from = from};
  co_await on_hello(node, std::move(source), hello.session, hello.pubkey, hello.salt, std::move(extension));
}

// The arguments are taken by value, so they live in the coroutine's frame whatever becomes of the
// caller's copies.
asio::awaitable<void> on_hello(NodeCore& node, HelloSource source, std::uint64_t session, proto::PublicKey peer_key,
                               proto::Salt peer_salt, std::optional<ext::Extension> extension) {
  // A local of this coroutine, so the references the visitors pass on stay valid until the awaited
  // answer or refusal is done.
  ConsumedHello consumed = consume_hello(node, source, session, peer_key, peer_salt, extension);
  auto nothing = []() -> asio::awaitable<void> { co_return; };
  co_await std::visit(overloaded{[&](AcceptedHello& accepted) { return answer_hello(node, std::move(accepted)); },
                                 [&](const RefusedHello& refused) { return refuse_hello(node, refused); },
                                 [&](const DroppedHello&) { return nothing(); }},
                      consumed);
}

}  // namespace kestrune::core::connection

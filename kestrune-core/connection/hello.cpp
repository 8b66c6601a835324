// Inbound Hello: admission, the responder's side of the v5 or v6 handshake,
// the new session entry, the answer, and the hand-over to the accept loop.

#include <array>
#include <cstring>
#include <variant>

#include "common/overloaded.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

inline constexpr std::uint32_t kDirectPunches = 4;

namespace {

// The IP alone, IPv4-mapped taken as IPv4, so caps count hosts, not ports.
SocketAddress canonical_ip(const SocketAddress& addr) {
  if (addr.is_v6() && addr.is_v4_mapped()) return SocketAddress::v4({addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15]}, 0);
  if (addr.is_v6()) return SocketAddress::v6(addr.ip, 0);
  return SocketAddress::v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]}, 0);
}

Bytes hello_ack_with(std::uint64_t session, const proto::PublicKey& key, const proto::Salt& salt, ByteView extension) {
  const auto ack = proto::encode_hello_ack(session, key, salt);
  Bytes out(ack.begin(), ack.end());
  out.insert(out.end(), extension.begin(), extension.end());
  return out;
}

}  // namespace

// Stored answers and salts of a live session, read under the lock for a resend.
struct ResendAnswer {
  std::optional<Bytes> stored;
  proto::Salt salt{};
};

Node::Admission Node::admit_hello(NodeState& locked, std::uint64_t session, const SocketAddress& from) {
  if (outbound_in_flight(locked.pending, session)) {
    warn_limited(kHandlersLogTarget, kInFlightHelloLog, {{"session", session}});
    return Admission::Drop;
  }
  if (SessionEntry* live = locked.sessions.find(session)) {
    return live->peer_addr == from ? Admission::Existing : Admission::Drop;
  }
  const SocketAddress ip = canonical_ip(from);
  std::size_t n = 0;
  std::size_t m = 0;
  locked.sessions.for_each([&](std::uint64_t, const SessionEntry& entry) {
    if (!entry.canonical_ip) return;
    ++n;
    if (*entry.canonical_ip == ip) ++m;
  });
  if (n < kMaxSessionsWithIp && m < kMaxSessionsPerIp) return Admission::Admit;
  log::debug(kHandlersLogTarget, kOverCapLog, {{"session", session}, {"from", from.to_string()}});
  return Admission::Drop;
}

asio::awaitable<void> Node::on_direct_hello(const proto::Hello& hello, std::optional<ext::Extension> extension,
                                            const SocketAddress& from) {
  ResendAnswer resend;
  {
    auto state = co_await lock_state();
    switch (admit_hello(*state, hello.session, from)) {
      case Admission::Drop:
        co_return;
      case Admission::Admit:
        break;
      case Admission::Existing: {
        const SessionEntry* live = state->sessions.find(hello.session);
        resend.stored = live->stored_answer;
        resend.salt = live->our_salt;
        state.unlock();
        // The same bytes again: the peer may have lost our first answer.
        const Bytes answer = resend.stored ? *resend.stored : hello_ack_with(hello.session, public_key_, resend.salt, {});
        (void)co_await send_to(from, answer);
        co_return;
      }
    }
  }
  co_await on_hello(DirectHello{.from = from}, hello.session, hello.pubkey, hello.salt, extension);
}

asio::awaitable<void> Node::on_hello(HelloSource source, std::uint64_t session, proto::PublicKey peer_key,
                                     proto::Salt peer_salt, std::optional<ext::Extension> extension) {
  const auto* direct = std::get_if<DirectHello>(&source);
  const auto* relayed = std::get_if<RelayedHello>(&source);
  std::uint32_t own_id = 0;
  proto::RelayToken token{};
  if (relayed) {
    auto state = co_await lock_state();
    if (!state->relay_id || !state->token) co_return;
    own_id = *state->relay_id;
    token = *state->token;
  }
  const SocketAddress peer_addr = direct ? direct->from : relayed->observed;

  // Direct: HelloAck then the extension; relayed: an Answer through the
  // relay, with our candidates probed only once an answer is really made.
  const SocketAddress answer_to = direct ? direct->from : relay_addr_;
  auto answer_bytes = [&](const proto::Salt& salt, ByteView extension_bytes) {
    if (direct) return hello_ack_with(session, public_key_, salt, extension_bytes);
    return proto::encode_answer(public_key_, salt, own_blob_candidates(*this), extension_bytes, own_id, token,
                                session);
  };

  const proto::Salt our_salt = ids::random32();
  NewSession fresh{.peer_addr = peer_addr, .cipher = nullptr, .peer_key = peer_key, .relayed = relayed != nullptr,
                   .handshake_hash = std::nullopt, .caller_relay_id = relayed ? relayed->from_id : 0};
  std::optional<Bytes> stored_answer;
  Bytes answer_extension;

  if (is_v6() && extension) {
    const noise::PrologueContext ctx{.session_id = session,
                                     .initiator_relay_id = relayed ? relayed->from_id : 0,
                                     .responder_relay_id = relayed ? own_id : 0};
    auto result = noise::respond_v6(secret_key_, ctx, peer_key, peer_salt, extension->pattern, extension->message);
    if (!result) {
      warn_limited(kHandlersLogTarget, kV6FirstInvalidLog,
                {{"session", session}, {"error", noise::error_text(result.error())}});
      if (extension->pattern == noise::kPatternIK && result.error() == noise::NoiseError::InvalidMessage) {
        // An IK initiator may hold an old key of ours: tell it we refuse.
        const Bytes refusal = answer_bytes(ids::random32(), ext::build(noise::kPatternRefused, {}));
        (void)co_await send_to(answer_to, refusal);
      }
      co_return;
    }
    fresh.cipher = crypto::SessionCipher::from_v6(result.value().handshake_hash, result.value().first_split_key,
                                                  result.value().second_split_key, crypto::Role::Responder, *clock_);
    fresh.handshake_hash = result.value().handshake_hash;
    answer_extension = ext::build(extension->pattern, result.value().answer);
    stored_answer = direct ? hello_ack_with(session, public_key_, our_salt, answer_extension) : answer_extension;
  } else {
    auto cipher = crypto::SessionCipher::from_v5(secret_key_, public_key_, peer_key, peer_salt, our_salt, session,
                                                 crypto::Role::Responder, *clock_);
    if (!cipher) {
      const auto text = crypto::error_text(cipher.error());
      if (direct) {
        warn_limited(kHandlersLogTarget, kBadPeerKeyDirectLog,
                  {{"session", session}, {"from", direct->from.to_string()}, {"error", text}});
      } else {
        warn_limited(kHandlersLogTarget, kBadPeerKeyRelayedLog, {{"session", session}, {"error", text}});
      }
      co_return;
    }
    fresh.cipher = std::move(cipher.value());
  }

  const crypto::SessionCipherRef cipher = fresh.cipher;
  std::optional<Session> handle;
  {
    auto state = co_await lock_state();
    // The lock was free between the dispatcher's check and here.
    if (direct && admit_hello(*state, session, direct->from) != Admission::Admit) co_return;
    handle.emplace(install_session(*state, session, std::move(fresh)));
    SessionEntry* entry = state->sessions.find(session);
    entry->stored_answer = stored_answer;
    entry->our_salt = our_salt;
    entry->canonical_ip = canonical_ip(peer_addr);
    if (relayed) entry->candidates = relayed->candidates;
  }

  const Bytes answer = answer_bytes(our_salt, answer_extension);
  (void)co_await send_to(answer_to, answer);
  if (direct) {
    for (std::uint32_t seq = 0; seq < kDirectPunches; ++seq) {
      const auto punch = proto::encode_punch(session, seq);
      (void)co_await send_to(direct->from, punch);
    }
  } else if (network_mode_ != NetworkMode::RelayOnly) {
    start_punch_tasks(session, relayed->observed, relayed->candidates, cipher);
  }

  switch (incoming_tx_.try_send(std::move(*handle))) {
    case runtime::TrySend::Sent:
      break;
    case runtime::TrySend::Full:
      warn_limited(kHandlersLogTarget, kIncomingRefusedLog, {{"full", true}});
      break;
    case runtime::TrySend::Closed:
      warn_limited(kHandlersLogTarget, kIncomingRefusedLog, {{"full", false}});
      break;
  }
}

}  // namespace kestrune::core::connection

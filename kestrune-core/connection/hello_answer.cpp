// Answering a consumed Hello: the session entry, the answer, the punches,
// and the hand-over to the accept loop.

#include "kestrune-core/connection/hello_answer.hpp"

#include <variant>

#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/punch.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-proto/probe.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

// A direct peer gets this many punches right after its HelloAck, numbered 0 to 3 and sent one
// after another.
inline constexpr std::uint32_t kDirectPunches = 4;

namespace {

// Direct: HelloAck then the extension; relayed: an Answer through the relay,
// with our candidates probed only once an answer is really made.
Bytes answer_bytes(NodeCore& node, std::uint64_t session, const HelloSource& source, std::uint32_t own_id,
                   const proto::RelayToken& token, const proto::Salt& salt, ByteView extension) {
  if (std::holds_alternative<DirectHello>(source)) return hello_ack_with(session, node.public_key(), salt, extension);
  return proto::encode_answer(node.public_key(), salt, own_blob_candidates(node), extension, own_id, token, session);
}

// A relayed caller is answered at the relay's address, not at the address the relay observed for
// it; that one serves only the punches.
SocketAddress answer_to(const NodeCore& node, const HelloSource& source) {
  if (const auto* direct = std::get_if<DirectHello>(&source)) return direct->from;
  return node.relay_addr();
}

}  // namespace

// The extension follows the ack with no separator or length of its own, so an empty one (v5)
// leaves exactly the bare HelloAck.
Bytes hello_ack_with(std::uint64_t session, const proto::PublicKey& key, const proto::Salt& salt, ByteView extension) {
  const auto ack = proto::encode_hello_ack(session, key, salt);
  Bytes out(ack.begin(), ack.end());
  out.insert(out.end(), extension.begin(), extension.end());
  return out;
}

// Takes no state lock and installs nothing: the refusal carries a newly drawn salt and an
// extension with an empty body, and no session entry remains afterwards.
asio::awaitable<void> refuse_hello(NodeCore& node, const RefusedHello& refused) {
  const Bytes refusal = answer_bytes(node, refused.session, refused.source, refused.own_id, refused.token,
                                     ids::random32(), ext::build(noise::kPatternRefused, {}));
  (void)co_await node.send_to(answer_to(node, refused.source), refusal);
}

asio::awaitable<void> answer_hello(NodeCore& node, AcceptedHello accepted) {
  const auto* direct = std::get_if<DirectHello>(&accepted.source);
  const auto* relayed = std::get_if<RelayedHello>(&accepted.source);
  const std::uint64_t session = accepted.session;
  // Address and cipher are copied out first, because accepted.fresh is moved into install_session
  // while both are still needed after that.
  const SocketAddress peer_addr = accepted.fresh.peer_addr;
  const crypto::SessionCipherRef cipher = accepted.fresh.cipher;
  // Declared outside the locked block so the session outlives it: the lock is released before the
  // sends below, and the session is handed over only after them.
  std::optional<Session> handle;
  {
    auto state = co_await lock_state(node);
    // The lock was free between the first check and here.
    if (admit_hello(node, *state, session, accepted.source) != Admission::Admit) co_return;
    handle.emplace(install_session(node, *state, session, std::move(accepted.fresh)));
    // Looked up under the same lock that installed it, so the entry is there; its fields are
    // filled before anyone else who takes the lock can see it.
    SessionEntry* entry = state->sessions.find(session);
    entry->stored_answer = accepted.stored_answer;
    entry->our_salt = accepted.our_salt;
    entry->canonical_ip = canonical_ip(peer_addr);
    if (relayed) entry->candidates = relayed->candidates;
    // Runs once the new entry is complete, since it weighs callers by the sessions they hold and
    // may remove one of another caller.
    make_room_for_newcomer(*state, peer_addr);
  }

  const Bytes answer = answer_bytes(node, session, accepted.source, accepted.own_id, accepted.token,
                                    accepted.our_salt, accepted.answer_extension);
  (void)co_await node.send_to(answer_to(node, accepted.source), answer);
  // A direct peer has one known address, so its punches are sent inline. A relayed caller has an
  // observed address plus candidates, which are left to separate tasks; in RelayOnly mode there
  // are none and only the Answer goes out.
  if (direct) {
    for (std::uint32_t seq = 0; seq < kDirectPunches; ++seq) {
      const auto punch = proto::encode_punch(session, seq);
      (void)co_await node.send_to(direct->from, punch);
    }
  } else if (node.network_mode() != NetworkMode::RelayOnly) {
    start_punch_tasks(node, session, relayed->observed, relayed->candidates, cipher);
  }

  // Offered last, so the accept loop cannot get the session before its answer was sent. When the
  // queue is full or closed, the session is destroyed there and its guard frees the entry; the
  // log's "full" field tells the two cases apart.
  switch (node.incoming.offer(std::move(*handle))) {
    case runtime::TrySend::Sent:
      break;
    case runtime::TrySend::Full:
      warn_limited(node, kHandlersLogTarget, kIncomingRefusedLog, {{"full", true}});
      break;
    case runtime::TrySend::Closed:
      warn_limited(node, kHandlersLogTarget, kIncomingRefusedLog, {{"full", false}});
      break;
  }
}

}  // namespace kestrune::core::connection

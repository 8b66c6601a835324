// Rendezvous frames from the relay: a caller's hello blob (answered again
// for a live session, else admitted by the address the relay saw and handed
// to the Hello handshake) and the answer to one of our relay connects.

#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/connection/relay_frames.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

// Under the state lock the frame is sorted by its session id: one already in the table is a
// repeat, any other must pass admit_hello. Sending the answer or running the handshake waits until
// the lock's block has ended, so neither suspends while holding it.
asio::awaitable<void> on_incoming(NodeCore& node, const proto::Incoming& frame) {
  const SocketAddress observed = from_proto(frame.from_addr);
  auto extension = ext::read(frame.hello, ext::Carrier::PeerBlob);

  HelloSource source = RelayedHello{.from_id = frame.from, .observed = observed,
                                    .candidates = parse_candidates(frame.hello, observed)};
  std::optional<std::uint32_t> own_id;
  std::optional<proto::RelayToken> token;
  std::optional<Bytes> stored;
  proto::Salt our_salt{};
  bool live = false;
  {
    auto state = co_await lock_state(node);
    if (const SessionEntry* entry = state->sessions.find(frame.session)) {
      live = true;
      // Without a relay route both values stay empty, and the repeat then goes unanswered.
      if (const auto route = relay_route(node)) {
        own_id = route->first;
        token = route->second;
      }
      // Copied out because the entry pointer must not be used once the lock is released: another
      // task may remove the session by then.
      stored = entry->stored_answer;
      our_salt = entry->our_salt;
    } else if (admit_hello(node, *state, frame.session, source) != Admission::Admit) {
      co_return;
    }
  }
  if (live) {
    // The relay repeated the frame (our Answer was lost): the same answer
    // again, never a second handshake.
    if (!own_id || !token) co_return;
    // A session with no stored answer is answered with empty extension bytes.
    const Bytes extension_bytes = stored.value_or(Bytes{});
    const Bytes answer = proto::encode_answer(node.public_key(), our_salt, own_blob_candidates(node), extension_bytes,
                                              *own_id, *token, frame.session);
    (void)co_await node.send_to(node.relay_addr(), answer);
    co_return;
  }
  const auto keys = proto::peer_blob::read_keys(frame.hello);
  if (!keys) co_return;
  co_await on_hello(node, std::move(source), frame.session, keys->pubkey, keys->salt, std::move(extension));
}

// The blob is parsed before the state lock is taken; a blob without readable keys ends here and
// leaves the pending connect untouched.
asio::awaitable<void> on_peer_found(NodeCore& node, const proto::PeerFound& frame) {
  const auto keys = proto::peer_blob::read_keys(frame.answer);
  if (!keys) co_return;
  const SocketAddress target_addr = from_proto(frame.target_addr);
  const auto extension = ext::read(frame.answer, ext::Carrier::PeerBlob);
  const RelayAnswerSource source{.target_addr = target_addr, .candidates = parse_candidates(frame.answer, target_addr),
                                 .rate_cap_kbps = frame.rate_cap_kbps};
  // Held to the end with no further wait, so handling the answer, storing the candidates and
  // completing the pending connect appear as one step to other holders of the lock.
  auto state = co_await lock_state(node);
  if (on_answer(node, *state, frame.session, keys->pubkey, keys->salt, source, extension)) {
    // Looked up afresh, since on_answer can return true with no entry under this id; the pending
    // connect is then completed with nullopt instead of the session id.
    SessionEntry* entry = state->sessions.find(frame.session);
    if (entry) entry->candidates = source.candidates;
    const bool live = entry != nullptr;
    complete_pending(state->pending, frame.session, ConnectKind::Relay,
                     live ? std::optional<std::uint64_t>(frame.session) : std::nullopt);
  }
}

}  // namespace kestrune::core::connection

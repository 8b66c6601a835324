// Rendezvous frames from the relay: a caller's hello blob (answered again
// for a live session, else handed to the Hello handshake) and the answer to
// one of our relay connects.

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;
namespace ext = proto::v6_extension;

namespace {

// What we can tell a peer about our own addresses: the mapped IPv4 address.
proto::peer_blob::Candidates own_candidates(const Node& node) {
  proto::peer_blob::Candidates candidates;
  if (auto mapped = node.mapped_addr(); mapped && !mapped->is_v6()) {
    candidates.mapped = proto::SocketV4{.ip = {mapped->ip[0], mapped->ip[1], mapped->ip[2], mapped->ip[3]},
                                        .port = mapped->port};
  }
  return candidates;
}

}  // namespace

asio::awaitable<void> Node::on_incoming(const proto::Incoming& frame) {
  const auto candidates = proto::peer_blob::read_endpoints(frame.hello);
  auto extension = ext::read(frame.hello, ext::Carrier::PeerBlob);

  std::optional<std::uint32_t> own_id;
  std::optional<proto::RelayToken> token;
  std::optional<Bytes> stored;
  proto::Salt our_salt{};
  bool live = false;
  {
    auto state = co_await lock_state();
    if (const SessionEntry* entry = state->sessions.find(frame.session)) {
      live = true;
      own_id = state->relay_id;
      token = state->token;
      stored = entry->stored_answer;
      our_salt = entry->our_salt;
    }
  }
  if (live) {
    // The relay repeated the frame (our Answer was lost): the same answer
    // again, never a second handshake.
    if (!own_id || !token) co_return;
    const Bytes extension_bytes = stored.value_or(Bytes{});
    const Bytes answer = proto::encode_answer(public_key_, our_salt, own_candidates(*this), extension_bytes, *own_id,
                                              *token, frame.session);
    (void)co_await send_to(relay_addr_, answer);
    co_return;
  }
  const auto keys = proto::peer_blob::read_keys(frame.hello);
  if (!keys) co_return;
  co_await on_hello(RelayedHello{.from_id = frame.from, .observed = from_proto(frame.from_addr),
                                 .candidates = candidates},
                    frame.session, keys->pubkey, keys->salt, std::move(extension));
}

asio::awaitable<void> Node::on_peer_found(const proto::PeerFound& frame) {
  const auto keys = proto::peer_blob::read_keys(frame.answer);
  if (!keys) co_return;
  const auto candidates = proto::peer_blob::read_endpoints(frame.answer);
  const auto extension = ext::read(frame.answer, ext::Carrier::PeerBlob);
  auto state = co_await lock_state();
  const RelayAnswerSource source{.target_addr = from_proto(frame.target_addr), .candidates = candidates,
                                 .rate_cap_kbps = frame.rate_cap_kbps};
  if (on_answer(*state, frame.session, keys->pubkey, keys->salt, source, extension)) {
    SessionEntry* entry = state->sessions.find(frame.session);
    if (entry) entry->candidates = candidates;
    const bool live = entry != nullptr;
    complete_pending(state->pending, frame.session, ConnectKind::Relay,
                     live ? std::optional<std::uint64_t>(frame.session) : std::nullopt);
  }
}

}  // namespace kestrune::core::connection

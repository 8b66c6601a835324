// A connect by relay id: one Connect request carrying our hello blob, the
// answer through PeerFound, then punches toward the target's addresses. A
// session whose punches go unanswered keeps using the relay (auto mode).

#include "kestrune-core/connection/connect.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-proto/encode.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

// Connects to a relay id and decides whether the session runs directly or through the relay. It
// needs a relay route, registers the pending connect, sends the request and waits for the answer.
// Unless the mode is RelayOnly, it then checks the path with punches. The state lock is taken in
// separate spans and dropped around confirm_path, which locks it itself, so the session entry is
// looked up afresh and checked for ownership each time.
asio::awaitable<Result<RelaySession, NodeError>> connect_relay(NodeCore& node, std::uint32_t target,
                                                                std::optional<proto::PublicKey> pinned,
                                                                bool known_v6) {
  std::uint32_t own_id = 0;
  proto::RelayToken token{};
  if (const auto route = relay_route(node)) {
    own_id = route->first;
    token = route->second;
  } else {
    co_return err(NodeError{connect_error::NotRegistered{}});
  }

  const std::uint64_t id = ids::random_session_id();
  const proto::Salt our_salt = ids::random32();
  Bytes extension;
  std::optional<noise::V6InitiatorState> v6_state;
  // Both relay ids enter the prologue, and a Noise handshake fails when the two sides hold
  // different prologues.
  const noise::PrologueContext ctx{.session_id = id, .initiator_relay_id = own_id, .responder_relay_id = target};
  if (auto start = begin_v6_handshake(node, pinned, ctx, our_salt)) {
    extension.assign(start->extension.begin(), start->extension.end());
    v6_state.emplace(std::move(start->state));
  }
  const bool expect_v6 = node.is_v6() && known_v6;
  // Comes before the request, so that the answer finds an open entry.
  ConnectHandle handle =
      co_await register_connect(node, ConnectKind::Relay, id, pinned, our_salt, std::move(v6_state), expect_v6);

  const auto candidates = own_blob_candidates(node);
  const Bytes request =
      proto::encode_connect(node.public_key(), our_salt, candidates, extension, own_id, token, target, id);
  // Sent once: a lost request ends in TargetUnreachable, never a second Connect.
  if (auto sent = co_await node.send_to(node.relay_addr(), request); !sent) {
    // The handle is still armed on this return, and its clean-up removes the pending connect.
    co_return err(NodeError{connect_error::Io{sent.error()}});
  }

  if (auto waited = co_await wait_answer(node, handle, ConnectKind::Relay, target); !waited) {
    co_return err(waited.error());
  }

  bool relayed = true;
  if (node.network_mode() != NetworkMode::RelayOnly) {
    SocketAddress primary;
    std::array<std::optional<SocketAddress>, 3> extra;
    crypto::SessionCipherRef cipher;
    {
      // Copies what confirm_path needs, since the entry may be gone once the lock is dropped.
      auto state = co_await lock_state(node);
      const SessionEntry* entry = state->sessions.find(id);
      if (!entry || !belongs_to(*entry, handle)) {
        // Released by hand under the lock already held; disarm then keeps the handle from cleaning
        // up a second time.
        release_connect(*state, handle);
        handle.disarm();
        co_return err(NodeError{connect_error::DirectFailed{}});
      }
      primary = entry->peer_addr;
      const CandidateSet& c = entry->candidates;
      extra = {c.lan, c.mapped, c.ipv6};
      // Without signed_punch the cipher stays null, so confirm_path sends unsigned punches and
      // starts none over IPv6.
      if (c.signed_punch) cipher = entry->cipher;
    }
    const bool unanswered = co_await confirm_path(node, handle, primary, extra, cipher);
    if (!unanswered) {
      relayed = false;
    } else if (node.network_mode() == NetworkMode::P2pOnly) {
      // P2pOnly allows no fallback to the relay, so silence ends the connect.
      auto state = co_await lock_state(node);
      release_connect(*state, handle);
      handle.disarm();
      co_return err(NodeError{connect_error::DirectFailed{}});
    }
  }

  std::optional<RelaySession> result;
  {
    auto state = co_await lock_state(node);
    const std::uint32_t rate_cap = take_relay_answer_record(state->pending, handle);
    SessionEntry* entry = state->sessions.find(id);
    // Without its entry the session could neither send nor receive.
    if (!entry || !belongs_to(*entry, handle)) {
      release_connect(*state, handle);
      handle.disarm();
      co_return err(NodeError{connect_error::DirectFailed{}});
    }
    // path_confirmed wins over our own burst: with no acknowledgement relayed is true, yet a path
    // confirmed on the entry makes the session direct.
    const bool now_relayed = entry->path_confirmed ? false : relayed;
    {
      auto routes = state->sessions.lock_routes();
      // Written before attach_inbound, which copies relayed into the new entry.
      entry->relayed = now_relayed;
    }
    result.emplace(RelaySession{.session = attach_inbound(node, *state, handle, id), .target = target,
                                .relayed = now_relayed, .rate_cap_kbps = rate_cap});
  }
  handle.disarm();
  co_return std::move(*result);
}

}  // namespace kestrune::core::connection

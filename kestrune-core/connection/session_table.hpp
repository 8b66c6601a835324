#pragma once
// Node-internal: the node's live sessions. Each entry holds what a received
// Data datagram and a send need (cipher, queue, path, next number) and the
// handshake's bookkeeping; install_session makes an entry and the handle its
// user holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/inbox.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

struct NodeCore;
struct NodeState;

// Keyed per table, so ids that peers choose cannot pile into one bucket.
using SessionIdHash = KeyedHash;

// The sending end of a session's inbound queue and the identity that tells
// this queue from the queue of a later session under the same id.
struct InboundQueue {
  // Shared so the inbound path takes it with a reference count alone; the
  // inbox closes when the last copy goes.
  std::shared_ptr<InboxWriter> tx;
  std::uint64_t queue_id = 0;  // rising across the process: a later queue has a greater id
};

struct SessionEntry {
  std::optional<InboundQueue> inbound;  // none: payloads are opened and dropped
  SocketAddress peer_addr;
  crypto::SessionCipherRef cipher;
  proto::PublicKey peer_key{};
  std::uint64_t send_seq = 0;
  bool relayed = false;
  // The Noise handshake hash of a version 6 session; it binds the channel
  // only while the cipher has not been rekeyed.
  std::optional<crypto::HandshakeHash> handshake_hash;
  // Present for entries made by install_session (the ones a handle holds).
  std::shared_ptr<SessionLink> link;
  // ---- handshake bookkeeping ----
  // The v6 answer as sent, so a repeated Hello gets the same bytes.
  std::optional<Bytes> stored_answer;
  proto::Salt our_salt{};
  // Source IP of an accepted Hello (IPv4-mapped taken as IPv4, port 0); none
  // for our own connects, which never count toward the admission caps.
  std::optional<SocketAddress> canonical_ip;
  bool path_confirmed = false;
  // Until the connect installs its inbound queue: the connect that owns it.
  std::weak_ptr<const void> connect_owner;
  // Where the peer may also be reached, as its blob described it and filtered
  // against the address the relay observed; empty for direct sessions.
  CandidateSet candidates;
};

// The node's live sessions. Two locks guard it: changes of the map's shape
// happen under the node's state lock and `routes_mu_` both, so code holding
// the state lock reads entries freely; the data path and the sends hold only
// `routes_mu_`, for a look-up and a copy, and every write of the fields they
// read (cipher, send_seq, peer_addr, relayed) holds it too.
class SessionTable {
 public:
  SessionTable();

  // What a received Data datagram needs: the cipher and the queue.
  struct Route {
    crypto::SessionCipherRef cipher;
    std::shared_ptr<InboxWriter> queue;  // none: opened and dropped
  };
  // Takes `routes_mu_` for the look-up alone.
  std::optional<Route> route(std::uint64_t id) const;
  // Held for a look-up or a field write; never across a send or an await.
  std::unique_lock<std::mutex> lock_routes() const { return std::unique_lock(routes_mu_); }

  // By session id alone. Callers hold the state lock or lock_routes().
  SessionEntry* find(std::uint64_t id);
  // The handle's own entry: same id and the handle's queue; none otherwise.
  SessionEntry* get(const Session& session);
  // Shape changes (state lock held; each takes `routes_mu_` itself). A
  // former entry under the id is replaced; a removed entry's handles see it gone.
  SessionEntry& insert(std::uint64_t id, SessionEntry entry);
  // Removes the entry under `id` only when it holds the queue `queue_id`.
  bool remove(std::uint64_t id, std::uint64_t queue_id);
  bool erase(std::uint64_t id);
  std::optional<proto::PublicKey> peer_key(const Session& session);
  std::size_t size() const { return entries_.size(); }
  bool contains(std::uint64_t id) const { return entries_.contains(id); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, entry] : entries_) f(id, entry);
  }

 private:
  mutable std::mutex routes_mu_;  // see the class comment
  std::unordered_map<std::uint64_t, SessionEntry, SessionIdHash> entries_;
};

// What a finished handshake hands to the node to make a session.
struct NewSession {
  SocketAddress peer_addr;
  crypto::SessionCipherRef cipher;
  proto::PublicKey peer_key{};
  bool relayed = false;
  std::optional<crypto::HandshakeHash> handshake_hash;
  std::uint32_t caller_relay_id = 0;  // inbound relayed sessions: the caller's relay id
  // The facts of an existing session that gets a new queue (kept as they were).
  std::shared_ptr<const SessionFacts> facts;
  // An inbound session until the host takes its caller in: its queue has
  // the smaller bound and draws on the node's shared budget.
  bool awaits_host = false;
};

// Stores a new session under `id` (replacing a former one), with its inbound
// queue and armed guard, and answers the user's handle. State lock held.
Session install_session(NodeCore& node, NodeState& locked, std::uint64_t id, NewSession fresh);

}  // namespace kestrune::core::connection

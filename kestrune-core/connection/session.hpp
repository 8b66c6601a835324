#pragma once
// A live peer session: its entry in the node's table and the handle its user
// holds. Sends take their sequence number under the table's short route lock
// and seal and send outside it; received payloads arrive on the handle's
// queue; a session's fixed facts are shared and read without any lock.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/keyed_hash.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/inbox.hpp"
#include "kestrune-core/connection/payload_pieces.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

class Node;
class Session;

// Keyed per table, so ids that peers choose cannot pile into one bucket.
using SessionIdHash = KeyedHash;

// The sending end of a session's inbound queue and the identity that tells
// this queue from the queue of a later session under the same id.
struct InboundQueue {
  // Shared so the inbound path takes it with a reference count alone; the
  // inbox closes when the last copy goes.
  std::shared_ptr<InboxWriter> tx;
  std::uint64_t queue_id = 0;
};

// What a session is and stays from the moment it is made. Shared by the
// table entry and every handle; never changed, so read without a lock.
struct SessionFacts {
  proto::PublicKey peer_key{};
  std::uint8_t version = 0;  // 5 or 6
  // The Noise handshake hash of a version 6 session.
  std::optional<crypto::HandshakeHash> handshake_hash;
  // Where the session was accepted from (or first reached): the Hello's
  // source, the address the relay observed, or the connect's target.
  SocketAddress peer_addr;
  bool relayed = false;  // made through the relay
  // The calling device's relay id on a session accepted through the relay; else 0.
  std::uint32_t caller_relay_id = 0;
};

// A handle's view of its entry: the facts, and the two bits of the entry
// that the handle's readers need, kept atomic so reading takes no lock.
struct SessionLink {
  explicit SessionLink(std::shared_ptr<const SessionFacts> f) : facts(std::move(f)) {}
  const std::shared_ptr<const SessionFacts> facts;
  std::atomic<bool> live{true};      // cleared when the entry leaves the table
  std::atomic<bool> rekeyed{false};  // the handshake hash binds the channel until then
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

// Removes the session's entry in the background when the handle goes. Holds
// the node weakly, so a dropped session never keeps a gone node alive.
class SessionGuard {
 public:
  SessionGuard() = default;
  SessionGuard(std::weak_ptr<Node> node, std::uint64_t id, std::optional<std::uint64_t> queue_id);
  SessionGuard(SessionGuard&& other) noexcept;
  SessionGuard& operator=(SessionGuard&& other) noexcept;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { fire(); }

  void disarm() { armed_ = false; }

 private:
  void fire();

  std::weak_ptr<Node> node_;
  std::uint64_t id_ = 0;
  std::optional<std::uint64_t> queue_id_;
  bool armed_ = false;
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
};

// What a batch send did: the payloads that went out, from the front, and
// the error of the first one that did not (none when all went).
struct BatchSent {
  std::size_t sent = 0;
  std::optional<ConnectError> error;
};

class Session {
 public:
  Session(std::shared_ptr<Node> node, std::uint64_t id, std::optional<std::uint64_t> queue_id,
          InboxReader rx, SessionGuard guard, std::shared_ptr<SessionLink> link);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Node>& node() const { return node_; }
  const std::optional<std::uint64_t>& queue_id() const { return queue_id_; }

  // Copies the payload into the framed datagram, seals it there and sends it
  // on the session's route. Success means the socket took the datagram.
  boost::asio::awaitable<Result<void, ConnectError>> send_message(Bytes payload);
  // The same from bytes the caller keeps (valid until the send completes):
  // they are copied once, into the datagram, and sealed there.
  boost::asio::awaitable<Result<void, ConnectError>> send_message(ByteView payload);
  // Several payloads in order, each framed and sealed as send_message would
  // (the same bytes, consecutive sequence numbers) and handed to the socket
  // several at a time. Stops at the first payload that fails; the pieces
  // are read until the call completes.
  boost::asio::awaitable<BatchSent> send_messages(std::span<const PayloadPieces> payloads);
  // The payload goes out under the cipher current when the call began; the
  // entry holds the rekeyed cipher from then on (also when the send fails).
  boost::asio::awaitable<Result<void, ConnectError>> send_and_rekey(Bytes payload, Bytes extra);
  boost::asio::awaitable<void> rekey(Bytes extra);

  // The next payload; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<Bytes>> recv();
  std::optional<Bytes> try_recv();

  // The fixed facts, whether or not the entry still stands.
  const std::shared_ptr<const SessionFacts>& facts() const { return link_->facts; }
  // Whether it was made through the relay, and the calling device's relay
  // id when it was accepted that way (0 otherwise).
  bool relayed() const { return link_->facts->relayed; }
  std::uint32_t caller_relay_id() const { return link_->facts->caller_relay_id; }

  // These read the facts without a lock (awaitable for their callers' sake).
  // 5 or 6; 0 when the entry is gone.
  boost::asio::awaitable<std::uint8_t> version();
  boost::asio::awaitable<std::optional<crypto::HandshakeHash>> channel_binding();
  // Where it was accepted from (or first reached).
  boost::asio::awaitable<std::optional<SocketAddress>> peer_addr();
  boost::asio::awaitable<std::optional<proto::PublicKey>> peer_key();

 private:
  boost::asio::awaitable<Result<void, ConnectError>> send(ByteView payload, const Bytes* rekey_extra);

  std::shared_ptr<Node> node_;
  std::uint64_t id_ = 0;
  std::optional<std::uint64_t> queue_id_;
  InboxReader rx_;
  std::shared_ptr<SessionLink> link_;
  SessionGuard guard_;  // last, so it fires while the members above still stand

  friend class QueuedSession;
};

// A session waiting in its node's incoming queue. It does not hold the node:
// the node owns the queue, so a strong reference here would keep a node whose
// queue nobody drains alive for ever. When the node goes, the queued sessions
// go with it and their guards find nothing left to remove.
class QueuedSession {
 public:
  // Implicit, so the handshake code queues the sessions it makes as they are.
  QueuedSession(Session session);  // NOLINT(google-explicit-constructor)
  // Taken out of the queue: the node holds again.
  Session attach(std::shared_ptr<Node> node) &&;

 private:
  Session session_;
};

}  // namespace kestrune::core::connection

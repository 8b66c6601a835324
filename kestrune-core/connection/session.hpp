#pragma once
// A live peer session as its user holds it: sends take their sequence number
// under the node's short route lock and seal and send outside it; received
// payloads arrive on the handle's queue; the fixed facts are shared and read
// without any lock. The node's table of sessions is node-internal
// (session_table.hpp).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstddef>
#include <span>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/inbox.hpp"
#include "kestrune-core/connection/payload_pieces.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/session_cipher.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

class Node;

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
  // Set once the host decided on the caller: the entry no longer counts
  // toward the node's admission caps.
  std::atomic<bool> released{false};
};

// Where a session's datagrams go now: accepted punches may move it.
struct SessionPath {
  SocketAddress peer_addr;
  bool relayed = false;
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
  // on the session's route. Success means the node's send queue took the
  // datagram (it leaves in order, with the calling task's other sends, once
  // the task yields); while the queue is full the call waits. A datagram the
  // socket refused later is answered by the next send to that address.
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

  // Gives the session's admission slot back now: its entry goes, as when
  // the handle goes, so later sends fail and recv() ends once drained. The
  // host calls it for a caller it refused.
  boost::asio::awaitable<void> release();
  // Gives the session's admission slot back and keeps the session: the
  // host took the caller in. Its entry no longer counts toward the node's
  // caps, and its queue leaves the budget of sessions not yet taken in for
  // the bound of a session of its own.
  void release_admission();

  // The next payload; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<Bytes>> recv();
  std::optional<Bytes> try_recv();

  // The fixed facts, whether or not the entry still stands.
  const std::shared_ptr<const SessionFacts>& facts() const { return link_->facts; }
  // Whether it was made through the relay, and the calling device's relay
  // id when it was accepted that way (0 otherwise).
  bool relayed() const { return link_->facts->relayed; }
  std::uint32_t caller_relay_id() const { return link_->facts->caller_relay_id; }
  // The entry's path now (one short look-up); none once the entry is gone.
  std::optional<SessionPath> path() const;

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

}  // namespace kestrune::core::connection

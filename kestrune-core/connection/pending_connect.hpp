#pragma once
// Our outbound connects while they wait for an answer: the waiter a connect
// holds, the handle that releases its entry when the connect is abandoned,
// and the table operations (all called with the node's state lock held).
// Entries and session entries hold waiters only weakly, so an abandoned
// connect's waiter disappears with it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "common/result.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/pending.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/noise/v6_handshake.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::core::connection {

class Node;
struct NodeCore;
struct NodeState;
struct SessionEntry;

inline constexpr std::chrono::seconds kAnswerTimeout{3};

enum class ConnectKind : std::uint8_t { Relay, Direct };

struct ConnectWaiter {
  runtime::Notify wake;  // stores one wake-up when nobody waits
  std::atomic<bool> identity_mismatch{false};
  std::atomic<bool> downgrade{false};
};

// Owned by the connect. Dropping it armed releases the connect's entries
// in the background.
class ConnectHandle {
 public:
  ConnectHandle(std::uint64_t id, std::shared_ptr<Node> node, std::shared_ptr<ConnectWaiter> waiter, bool pinned);
  ConnectHandle(ConnectHandle&& other) noexcept;
  ConnectHandle& operator=(ConnectHandle&&) = delete;
  ConnectHandle(const ConnectHandle&) = delete;
  ConnectHandle& operator=(const ConnectHandle&) = delete;
  ~ConnectHandle();

  std::uint64_t id() const { return id_; }
  const std::shared_ptr<Node>& node() const { return node_; }
  const std::shared_ptr<ConnectWaiter>& waiter() const { return waiter_; }
  bool pinned() const { return pinned_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }
  // Set once the connect has put its inbound queue into the session entry.
  std::optional<std::uint64_t> queue_id;

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<Node> node_;
  std::shared_ptr<ConnectWaiter> waiter_;
  bool pinned_ = false;
  bool armed_ = true;
};

// Where an answer came from.
struct RelayAnswerSource {
  SocketAddress target_addr;
  CandidateSet candidates;  // parsed against `target_addr`
  std::uint32_t rate_cap_kbps = 0;
};
struct DirectAnswerSource {
  SocketAddress from;
};
using AnswerSource = std::variant<RelayAnswerSource, DirectAnswerSource>;

// Whether a weak reference names this very object (also once it is gone).
template <class W, class S>
bool same_owner(const W& weak, const std::shared_ptr<S>& strong) {
  return strong && !weak.owner_before(strong) && !strong.owner_before(weak);
}

// The session entry was made by this connect (owner reference or its queue).
bool belongs_to(const SessionEntry& entry, const ConnectHandle& handle);

// An open entry, or one whose direct slot is still in use.
bool outbound_in_flight(const PendingTable& pending, std::uint64_t id);
// The key an open entry pins, if any.
std::optional<proto::PublicKey> pinned_key_of_open(const PendingTable& pending, std::uint64_t id);
// Set the flag without waking; the connect sees it at its deadline.
void mark_identity_mismatch(PendingTable& pending, std::uint64_t id);
void mark_downgrade(PendingTable& pending, std::uint64_t id);
// Completes a waiting slot of the kind with the session (or an empty result)
// and wakes its connect.
void complete_pending(PendingTable& pending, std::uint64_t id, ConnectKind kind, std::optional<std::uint64_t> session);

void register_punch_waiter(PendingTable& pending, std::uint64_t id, std::shared_ptr<runtime::Notify> signal,
                           std::weak_ptr<ConnectWaiter> owner);
bool remove_punch_waiter(PendingTable& pending, std::uint64_t id, const std::shared_ptr<runtime::Notify>& signal);
void wake_punch_waiter(PendingTable& pending, std::uint64_t id);

// The completed session id of this connect's slot of the kind; DirectFailed
// without a completion for it or without a session entry that it owns.
Result<std::uint64_t, NodeError> take_result(NodeState& locked, const ConnectHandle& handle, ConnectKind kind);
// The rate cap the accepted PeerFound carried for this connect, else 0.
std::uint32_t take_relay_answer_record(PendingTable& pending, const ConnectHandle& handle);
// Everything that still holds this connect: its slots, and a session entry it owns.
void release_connect(NodeState& locked, const ConnectHandle& handle);

// The error a connect ends with when its deadline passes.
NodeError timeout_error(const ConnectWaiter& waiter, bool pinned, ConnectKind kind, std::uint32_t target);

// A connect's entry under `id`, open for answers of its kind.
boost::asio::awaitable<ConnectHandle> register_connect(NodeCore& node, ConnectKind kind, std::uint64_t id,
                                                       std::optional<proto::PublicKey> pinned, proto::Salt our_salt,
                                                       std::optional<noise::V6InitiatorState> v6_state,
                                                       bool expect_v6);
// The answer within kAnswerTimeout, else the connect's timeout error.
boost::asio::awaitable<Result<void, NodeError>> wait_answer(NodeCore& node, ConnectHandle& handle, ConnectKind kind,
                                                            std::uint32_t target);

}  // namespace kestrune::core::connection

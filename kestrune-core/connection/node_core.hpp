#pragma once
// Node-internal: the state the node's stages share, and the few steps every
// stage uses (the state lock, sends, rate-limited warnings). A stage is a file
// of free functions over this record (receive, dispatch, hello, punch, relay
// frames, registration, heartbeat, connects, sessions); the layers above see
// only the Node it extends.
//
// Locks, one per concern, each declared beside what it guards (in the order
// they nest; none is held across a send, a seal or an await unless it says so):
// - `handshake_lock` (FIFO async): the steps of handshakes and connects over
//   `state`: the session table's shape and its handshake bookkeeping, and
//   the pending connects. Its sections are short; the receive loops never
//   await it: what needs it goes to the control strand.
// - `control` (a strand of its own): the received datagrams that need the
//   handshake lock (punches and their answers, Hello answers, PeerFound),
//   handled one after another, in arrival order, off the receive loop.
// - `registration_mu` (plain): `registration`, written by the relay frames
//   on the receive loop and read by the registration procedure, the
//   heartbeat, connects and the relay sends.
// - the session table's route lock (plain, SessionTable::lock_routes): the
//   map for look-ups and every entry field a Data datagram, a send or a path
//   change reads; Data on a live session takes it alone.
// - the send queue's own lock (plain, inside SendQueue): the sealed session
//   datagrams waiting for the socket; never held across a system call.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "kestrune-core/connection/control_strand.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/incoming_queue.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-core/connection/pending.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::core::connection {

namespace qos {
class QosState;
}
struct SocketSet;
class SendQueue;
struct HeartbeatTask;

inline constexpr std::string_view kRecvBufferLog = "UDP recv buffer";
inline constexpr std::string_view kNoIpv6SocketLog = "no IPv6 socket: the direct IPv6 path is off";

inline constexpr int kSocketBufferBytes = 4194304;
inline constexpr std::uint16_t kInitialRelayVersion = 6;
inline constexpr std::size_t kWarnBurst = 20;

// Behind the handshake lock (the session table also behind its own route lock).
struct NodeState {
  SessionTable sessions;
  PendingTable pending{0, ids::random_keyed_hash()};
};

// What the relay's frames tell about our registration; behind registration_mu.
struct Registration {
  std::optional<Bytes> auth_key;
  std::optional<std::uint32_t> relay_id;  // present: registered
  std::optional<proto::AuthRequired> challenge;
  std::optional<proto::RelayToken> token;
  bool e2e_required = false;
  std::optional<proto::RelayErrorCode> last_error;
};

// The node state while its async lock is held; unlocks on destruction.
class StateGuard {
 public:
  StateGuard(runtime::AsyncMutex::Guard guard, NodeState& state) : guard_(std::move(guard)), state_(&state) {}
  NodeState& operator*() const { return *state_; }
  NodeState* operator->() const { return state_; }
  void unlock() { guard_.unlock(); }
  bool owns_lock() const { return guard_.owns_lock(); }

 private:
  runtime::AsyncMutex::Guard guard_;
  NodeState* state_;
};

// One object with the Node the layers above hold, so that a session's strong
// reference keeps the whole node, and a weak one sees all of it go at once.
struct NodeCore final : Node {
  NodeCore(std::string name, RelayCredentials credentials, const SocketAddress& relay_addr,
           const NodeIdentity& identity, NetworkMode mode, std::uint8_t version, const NodeContext& context);
  ~NodeCore();

  // Raised when the last of the sockets below has closed (see Node::sockets_closed).
  std::shared_ptr<runtime::Notify> closed_signal;
  std::unique_ptr<SocketSet> sockets;
  std::unique_ptr<qos::QosState> qos;  // after the sockets, so it goes first
  // Sealed session datagrams on their way to the sockets.
  std::shared_ptr<SendQueue> send_queue;
  platform::qos::FlowService* flows = nullptr;
  crypto::X25519Key secret_key{};
  // Registration answers and refusals recorded by the relay frames.
  runtime::Notify reg_changed;
  std::atomic<std::uint16_t> relay_version{kInitialRelayVersion};

  // Guards `state` for the handshakes and connects (see the list above).
  runtime::AsyncMutex handshake_lock;
  NodeState state;
  mutable std::mutex registration_mu;  // guards registration
  Registration registration;
  ControlStrand control;

  IncomingQueue incoming;  // on the node's clock
  HandshakeQueue handshakes;
  // What the queues of sessions not yet taken in by the host hold together.
  std::shared_ptr<InboxBudget> unaccepted = std::make_shared<InboxBudget>();

  mutable std::mutex creds_mu;  // guards creds
  RelayCredentials creds;
  mutable std::mutex mapped_mu;  // guards mapped
  std::optional<SocketAddress> mapped;  // our address as the relay maps it
  mutable std::mutex probe_mu;  // guards probes
  ProbeTargets probes;

  log::RateLimit warn_limit{std::chrono::seconds(1), kWarnBurst};

  std::mutex heartbeat_mu;  // guards heartbeat
  std::shared_ptr<HeartbeatTask> heartbeat;  // last: the task stops first
};

inline NodeCore& core_of(Node& node) { return static_cast<NodeCore&>(node); }
inline const NodeCore& core_of(const Node& node) { return static_cast<const NodeCore&>(node); }
inline std::shared_ptr<NodeCore> core_of(const std::shared_ptr<Node>& node) {
  return std::static_pointer_cast<NodeCore>(node);
}

// The handshake lock and what it guards.
boost::asio::awaitable<StateGuard> lock_state(NodeCore& node);

// `f(Registration&)` under the registration lock.
template <class F>
decltype(auto) with_registration(NodeCore& node, F&& f) {
  std::scoped_lock lock(node.registration_mu);
  return std::forward<F>(f)(node.registration);
}

// A warning that an outside sender can trigger datagram by datagram: at
// most kWarnBurst lines of one text a second (real time), the lines held
// back then counted in one summary line; the text stays exact.
void warn_limited(NodeCore& node, std::string_view target, std::string_view message, log::Fields fields = {});

// On the IPv6 socket, optionally with a temporary unicast hop limit that no
// other datagram sees. Address-not-available without an IPv6 socket.
boost::asio::awaitable<Node::SendResult> send_v6(NodeCore& node, std::optional<std::uint8_t> hop_limit,
                                                 const SocketAddress& to, ByteView bytes);

// Our relay id and token while registered, read under the registration lock alone.
std::optional<std::pair<std::uint32_t, proto::RelayToken>> relay_route(const NodeCore& node);
// Where a session's datagrams go and how they are framed: straight to the
// peer, or to the relay under our registration (nullopt while unregistered).
struct SessionSendRoute {
  SocketAddress dest;
  proto::SessionRoute route;
};
std::optional<SessionSendRoute> session_send_route(const NodeCore& node, std::uint64_t session,
                                                   const SocketAddress& peer, bool relayed);
RelayCredentials credentials(const NodeCore& node);

std::optional<SocketAddress> local_addr6(const NodeCore& node);
bool has_socket6(const NodeCore& node);
// The IPv6 socket's current unicast hop limit.
std::optional<int> unicast_hops_v6(const NodeCore& node);
bool qos_enabled(const NodeCore& node);

}  // namespace kestrune::core::connection

#pragma once
// The UDP endpoint of an online device: its sockets and receive loops, its
// static key pair, the relay it registers with, and the state behind the
// FIFO async state lock (registration, live sessions, pending connects) that
// the handshakes take. Session data, sends and a session's facts never wait
// for it: the session table and the registration each add a short lock of
// their own. Always handled through a shared_ptr; loops and guards hold it weakly.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/candidates.hpp"
#include "kestrune-core/connection/local_addresses.hpp"
#include "kestrune-core/connection/pending.hpp"
#include "kestrune-core/connection/pending_connect.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/ids/random_values.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "kestrune-proto/v6_extension.hpp"

namespace kestrune::platform::qos {
class FlowService;
}
namespace kestrune::core::runtime {
class Runtime;
class Clock;
}  // namespace kestrune::core::runtime
namespace kestrune::core::connection::qos {
class QosState;
}

namespace kestrune::core::connection {

inline constexpr std::string_view kNodeLogTarget = "kestrune_core::connection::node";
inline constexpr std::string_view kHandlersLogTarget = "kestrune_core::connection::handlers";

inline constexpr const char* kV6Env = "KESTRUNE_V6";
inline constexpr const char* kIpv6Env = "KESTRUNE_IPV6";

inline constexpr std::string_view kRecvBufferLog = "UDP recv buffer";
inline constexpr std::string_view kNoIpv6SocketLog = "no IPv6 socket: the direct IPv6 path is off";
inline constexpr std::string_view kRecvErrorLog = "recv_loop: unexpected socket error";
inline constexpr std::string_view kHelloRefusedRelayOnly = "inbound Hello refused: relay-only mode";

inline constexpr int kSocketBufferBytes = 4194304;
inline constexpr std::size_t kRecvBufferBytes = 65536;
inline constexpr std::size_t kIncomingCapacity = 64;
inline constexpr std::uint16_t kInitialRelayVersion = 6;
inline constexpr std::size_t kWarnBurst = 20;

enum class NetworkMode : std::uint8_t { Auto = 0, P2pOnly = 1, RelayOnly = 2 };

struct RelayCredentials {
  std::optional<std::string> relay_key;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  std::optional<crypto::X25519Key> relay_public_key;
};

// Behind the node's state lock (an async lock, held across no send). The
// session table adds a short lock of its own for the data path; relay_id
// and token are also written under the node's registration lock, so a send
// reads them without the state lock (Node::relay_route).
struct NodeState {
  std::optional<Bytes> auth_key;
  std::optional<std::uint32_t> relay_id;  // present: registered
  SessionTable sessions;
  PendingTable pending{0, ids::random_keyed_hash()};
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

// The device's static X25519 key pair: secret then public.
using NodeIdentity = std::array<std::uint8_t, 64>;

// What the node runs on; empty fields take the process defaults.
struct NodeContext {
  runtime::Runtime* runtime = nullptr;
  runtime::Clock* clock = nullptr;
  platform::qos::FlowService* flows = nullptr;
};

// Version 5 only when KESTRUNE_V6 is exactly "0".
std::uint8_t protocol_version_from_env();
// False only when KESTRUNE_IPV6 is exactly "0".
bool ipv6_enabled_from_env();

// How the receive loop treats a receive error.
enum class RecvErrorAction { Skip, Backoff };
// ICMP answers to earlier sends come back as these errors and are skipped.
RecvErrorAction classify_recv_error(const std::error_code& error);

class Node : public std::enable_shared_from_this<Node> {
  struct Token {};

 public:
  struct Sockets;  // node-internal

  using SendResult = Result<std::size_t, std::error_code>;

  // Binds the primary socket (and, for an IPv4 bind address, an IPv6 socket
  // on the same port) and starts the receive loops. Fails with the error of
  // the primary socket step that failed; nothing is left open then.
  static Result<std::shared_ptr<Node>, std::error_code> bind(std::string name, RelayCredentials credentials,
                                                             const SocketAddress& bind_addr,
                                                             const SocketAddress& relay_addr,
                                                             const NodeIdentity& identity, NetworkMode mode,
                                                             const NodeContext& context = {});

  Node(Token, std::string name, RelayCredentials credentials, const SocketAddress& relay_addr,
       const NodeIdentity& identity, NetworkMode mode, std::uint8_t version, const NodeContext& context);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // One datagram: IPv6 destinations (not IPv4-mapped) on the IPv6 socket when
  // there is one, everything else on the primary socket after QoS tagging.
  // `bytes` must stay valid until the send completes.
  boost::asio::awaitable<SendResult> send_to(const SocketAddress& to, ByteView bytes);
  // On the IPv6 socket, optionally with a temporary unicast hop limit that no
  // other datagram sees. Address-not-available without an IPv6 socket.
  boost::asio::awaitable<SendResult> send_v6(std::optional<std::uint8_t> hop_limit, const SocketAddress& to,
                                             ByteView bytes);

  // Every received datagram, one at a time per socket; never fails.
  boost::asio::awaitable<void> handle_datagram(ByteView datagram, SocketAddress from);

  boost::asio::awaitable<StateGuard> lock_state();
  runtime::AsyncMutex& state_lock() { return state_async_lock_; }

  // Stores a new session under `id` (replacing a former one), with its
  // inbound queue and armed guard, and answers the user's handle.
  Session install_session(NodeState& locked, std::uint64_t id, NewSession fresh);

  // The accept loop's side of the incoming-session queue (64 entries).
  // Queued sessions hold the node weakly; the one taken out holds it again.
  boost::asio::awaitable<std::optional<Session>> next_incoming();
  // Put without waiting; false when the queue is full or closed.
  bool offer_incoming(Session session);
  // No session is queued from now on; the waiting ones go, releasing their
  // entries (and so their admission slots), and next_incoming() answers none.
  void close_incoming();

  boost::asio::awaitable<std::optional<std::uint32_t>> watch_relay_id();
  std::optional<SocketAddress> mapped_addr() const;
  void set_mapped_addr(std::optional<SocketAddress> addr);
  // Where the local address probes look up their routes (local_addresses.cpp).
  ProbeTargets probe_targets() const;
  void set_probe_targets(ProbeTargets targets);
  RelayCredentials credentials() const;
  // Our relay id and token while registered, read under the registration lock alone.
  std::optional<std::pair<std::uint32_t, proto::RelayToken>> relay_route() const;

  const std::string& name() const { return name_; }
  std::uint8_t version() const { return version_; }
  bool is_v6() const { return version_ > 5; }
  std::uint16_t relay_version() const { return relay_version_.load(); }
  void set_relay_version(std::uint16_t v) { relay_version_.store(v); }
  NetworkMode network_mode() const { return network_mode_; }
  const SocketAddress& relay_addr() const { return relay_addr_; }
  const crypto::X25519Key& public_key() const { return public_key_; }
  const crypto::X25519Key& secret_key() const { return secret_key_; }
  SocketAddress local_addr() const;
  std::optional<SocketAddress> local_addr6() const;
  bool has_socket6() const;
  // The IPv6 socket's current unicast hop limit.
  std::optional<int> unicast_hops_v6() const;
  bool qos_enabled() const;
  const std::shared_ptr<runtime::Notify>& relay_id_changed() const { return relay_id_changed_; }
  const std::shared_ptr<runtime::Notify>& version_error() const { return version_error_; }
  runtime::Notify& reg_changed() { return reg_changed_; }
  runtime::Runtime& runtime() const { return *runtime_; }
  runtime::Clock& clock() const { return *clock_; }

  // A warning that an outside sender can trigger datagram by datagram: at
  // most kWarnBurst lines of one text a second (real time); the text stays exact.
  void warn_limited(std::string_view target, std::string_view message, log::Fields fields = {});

  // ---- handshakes and connects: inbound Hello, answers, direct connect ----
  struct DirectHello {
    SocketAddress from;
  };
  struct RelayedHello {
    std::uint32_t from_id = 0;
    SocketAddress observed;
    CandidateSet candidates;  // parsed against `observed`
  };
  using HelloSource = std::variant<DirectHello, RelayedHello>;
  enum class Admission { Drop, Admit, Existing };

  // Our protocol version is 5, or the start failed: none (plain v5 Hello).
  std::optional<noise::V6Start> begin_v6_handshake(const std::optional<proto::PublicKey>& pinned,
                                                   const noise::PrologueContext& ctx, const proto::Salt& our_salt);
  boost::asio::awaitable<void> on_hello(HelloSource source, std::uint64_t session, proto::PublicKey peer_key,
                                        proto::Salt peer_salt, std::optional<proto::v6_extension::Extension> ext);
  // Called with the state lock held; true when the answer was accepted.
  bool on_answer(NodeState& locked, std::uint64_t session, const proto::PublicKey& key, const proto::Salt& salt,
                 const AnswerSource& source, const std::optional<proto::v6_extension::Extension>& ext);
  boost::asio::awaitable<ConnectHandle> register_connect(ConnectKind kind, std::uint64_t id,
                                                         std::optional<proto::PublicKey> pinned, proto::Salt our_salt,
                                                         std::optional<noise::V6InitiatorState> v6_state,
                                                         bool expect_v6);
  boost::asio::awaitable<Result<void, NodeError>> wait_answer(ConnectHandle& handle, ConnectKind kind,
                                                              std::uint32_t target);
  boost::asio::awaitable<Result<Session, NodeError>> connect_direct(SocketAddress target,
                                                                    std::optional<proto::PublicKey> pinned,
                                                                    bool known_v6);
  // True when no punch acknowledgement arrived in time. Extra addresses: LAN, mapped, IPv6.
  boost::asio::awaitable<bool> confirm_path(ConnectHandle& handle, SocketAddress primary,
                                            std::array<std::optional<SocketAddress>, 3> extra,
                                            crypto::SessionCipherRef cipher);
  boost::asio::awaitable<void> send_peer_msg(const SocketAddress& to, ByteView bytes);
  // The handle's session entry gets its inbound queue in place of the owner reference.
  Session attach_inbound(NodeState& locked, ConnectHandle& handle, std::uint64_t id);

 private:
  Admission admit_hello(NodeState& locked, std::uint64_t session, const SocketAddress& from);
  // ---- end of handshakes and connects ----

 private:
  friend class Session;

  enum class PathRule { Unsigned, Signed };

  // One weak loop per socket on the socket's strand (receive.cpp).
  void start_loops();

  // The data path: one look-up under the table's route lock, then the open
  // and the push on the receiving thread.
  void deliver_data(std::uint64_t session, std::uint64_t seq, ByteView payload);
  boost::asio::awaitable<void> on_peer_msg(proto::BorrowedPeerMsg& msg, ByteView datagram, const SocketAddress& from);
  boost::asio::awaitable<void> on_punch(const proto::Punch& punch, const SocketAddress& from);
  void on_punch_ack(NodeState& locked, const proto::PunchAck& ack, const SocketAddress& from);
  boost::asio::awaitable<void> on_punch_signed(const proto::PunchSigned& punch, const SocketAddress& from);
  void on_punch_ack_signed(NodeState& locked, const proto::PunchAckSigned& ack, const SocketAddress& from);

  // Seams of the handshake, relay and path code.
  boost::asio::awaitable<void> on_relay_frame(proto::BorrowedRelayFrame& frame);
  boost::asio::awaitable<void> on_direct_hello(const proto::Hello& hello,
                                               std::optional<proto::v6_extension::Extension> extension,
                                               const SocketAddress& from);
  boost::asio::awaitable<void> on_hello_ack(const proto::HelloAck& ack,
                                            std::optional<proto::v6_extension::Extension> extension,
                                            const SocketAddress& from);
  bool offer_path(SessionEntry& entry, const SocketAddress& from, PathRule rule);
  // The entry's cipher as a send may have just swapped it.
  crypto::SessionCipherRef current_cipher(const SessionEntry& entry) const {
    auto routes = state_.sessions.lock_routes();
    return entry.cipher;
  }
  void punch_confirmed(NodeState& locked, std::uint64_t session);

  const std::string name_;
  const SocketAddress relay_addr_;
  std::unique_ptr<Sockets> sockets_;
  std::unique_ptr<qos::QosState> qos_;  // after the sockets, so it goes first
  std::shared_ptr<runtime::Notify> relay_id_changed_;
  std::shared_ptr<runtime::Notify> version_error_;
  runtime::Sender<QueuedSession> incoming_tx_;
  crypto::X25519Key secret_key_{};
  crypto::X25519Key public_key_{};
  runtime::Notify reg_changed_;
  // Guards state_; held across awaits by the handshake code, never by a send
  // of session data or a received Data datagram.
  runtime::AsyncMutex state_async_lock_;
  NodeState state_;
  // Beside state_.relay_id and state_.token, whose writes it also guards.
  mutable std::mutex registration_mu_;
  // One reader of the incoming queue at a time; held across its wait.
  runtime::AsyncMutex incoming_reader_async_lock_;
  runtime::Receiver<QueuedSession> incoming_rx_;
  mutable std::mutex creds_mu_;
  RelayCredentials creds_;
  mutable std::mutex mapped_mu_;
  std::optional<SocketAddress> mapped_addr_;
  mutable std::mutex probe_mu_;
  ProbeTargets probe_targets_;
  std::atomic<std::uint16_t> relay_version_{kInitialRelayVersion};
  const NetworkMode network_mode_;
  const std::uint8_t version_;
  runtime::Runtime* runtime_;
  runtime::Clock* clock_;
  platform::qos::FlowService* flows_;
  log::RateLimit warn_limit_{std::chrono::seconds(1), kWarnBurst};

  // ---- punch bursts (punch.cpp) ----
 public:
  // A relayed session's bursts toward `target` and its LAN and mapped
  // candidates: signed when the peer checks signed punches and a cipher is
  // given (then also the IPv6 candidate's burst), else unsigned. Detached.
  void start_punch_tasks(std::uint64_t session, const SocketAddress& target, const CandidateSet& candidates,
                         crypto::SessionCipherRef cipher);
  // Signed punches on the IPv6 socket with hop limit 3, and with the default
  // hop limit too when `also_default_hops`. Detached; holds the node weakly.
  void start_v6_punch(std::uint64_t session, const SocketAddress& target, crypto::SessionCipherRef cipher,
                      bool also_default_hops);
  // ---- end of punch bursts ----

  // ---- relay registration, heartbeat and relay frames (relay_register.cpp,
  // heartbeat.cpp, relay_frames.cpp) ----
 public:
  using RegisterOutcome = Result<std::uint32_t, NodeError>;
  // The going-online registration: at most four Registers, each answered
  // within 3 s; the relay's frames move it on.
  boost::asio::awaitable<RegisterOutcome> register_with_relay();
  // The block of a first Register: only the relay access key, when stored.
  std::optional<proto::RelayAuth> first_credentials() const;
  // The block answering a challenge nonce from the stored credentials.
  proto::RelayAuth register_request(const ByteArray<16>& nonce) const;
  // Lowers the registration version from 6 to 5 once; false when it is 5.
  bool v5_fallback();
  // Starts the keepalive task unless one runs.
  void start_heartbeat();
  // Reaches a device by its relay id: hello through the relay, the answer
  // in PeerFound, then a direct path when punches get through.
  boost::asio::awaitable<Result<RelaySession, NodeError>> connect(std::uint32_t target,
                                                                  std::optional<proto::PublicKey> pinned,
                                                                  bool known_v6);

 private:
  Bytes register_bytes(const std::optional<proto::RelayAuth>& auth) const;
  boost::asio::awaitable<void> on_registered(const proto::Registered& frame);
  boost::asio::awaitable<void> on_relay_error(const proto::Error& frame);
  boost::asio::awaitable<void> on_auth_required(const proto::AuthRequired& frame);
  // Rendezvous frames whose blobs passed the length check (connect code).
  boost::asio::awaitable<void> on_incoming(const proto::Incoming& frame);
  boost::asio::awaitable<void> on_peer_found(const proto::PeerFound& frame);

  std::mutex heartbeat_mu_;
  std::shared_ptr<HeartbeatTask> heartbeat_;  // last: the task stops first
};

}  // namespace kestrune::core::connection

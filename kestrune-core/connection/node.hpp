#pragma once
// The UDP endpoint of an online device, as the layers above it use it: bind,
// registration with the relay and its keepalive, connects by relay id and by
// address, the queue of incoming sessions, one datagram out, and the signals.
// A session sends and receives through its own handle (session.hpp). What the
// node's stages share stays inside the node (node_core.hpp). Always handled
// through a shared_ptr; loops and guards hold it weakly.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::platform::qos {
class FlowService;
}
namespace kestrune::core::runtime {
class Runtime;
class Clock;
class Notify;
}  // namespace kestrune::core::runtime

namespace kestrune::core::connection {

inline constexpr std::string_view kNodeLogTarget = "kestrune_core::connection::node";
inline constexpr std::string_view kHandlersLogTarget = "kestrune_core::connection::handlers";

inline constexpr const char* kV6Env = "KESTRUNE_V6";
inline constexpr const char* kIpv6Env = "KESTRUNE_IPV6";

enum class NetworkMode : std::uint8_t { Auto = 0, P2pOnly = 1, RelayOnly = 2 };

struct RelayCredentials {
  std::optional<std::string> relay_key;
  std::optional<std::string> password;
  std::optional<std::string> totp;
  std::optional<crypto::X25519Key> relay_public_key;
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

// A session made through the relay, with what the relay said about it.
struct RelaySession {
  Session session;
  std::uint32_t target = 0;
  bool relayed = true;  // its datagrams go through the relay
  std::uint32_t rate_cap_kbps = 0;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  using SendResult = Result<std::size_t, std::error_code>;
  using RegisterOutcome = Result<std::uint32_t, NodeError>;

  // Binds the primary socket (and, for an IPv4 bind address, an IPv6 socket
  // on the same port) and starts the receive loops. Fails with the error of
  // the primary socket step that failed; nothing is left open then.
  static Result<std::shared_ptr<Node>, std::error_code> bind(std::string name, RelayCredentials credentials,
                                                             const SocketAddress& bind_addr,
                                                             const SocketAddress& relay_addr,
                                                             const NodeIdentity& identity, NetworkMode mode,
                                                             const NodeContext& context = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- going online ----
  // The going-online registration: at most four Registers, each answered
  // within 3 s; the relay's frames move it on.
  boost::asio::awaitable<RegisterOutcome> register_with_relay();
  // Starts the keepalive task unless one runs.
  void start_heartbeat();
  // Our relay id while registered.
  boost::asio::awaitable<std::optional<std::uint32_t>> watch_relay_id();

  // ---- connects ----
  // Reaches a device by its relay id: hello through the relay, the answer
  // in PeerFound, then a direct path when punches get through.
  boost::asio::awaitable<Result<RelaySession, NodeError>> connect(std::uint32_t target,
                                                                  std::optional<proto::PublicKey> pinned,
                                                                  bool known_v6);
  // Reaches a known socket address without the relay.
  boost::asio::awaitable<Result<Session, NodeError>> connect_direct(SocketAddress target,
                                                                    std::optional<proto::PublicKey> pinned,
                                                                    bool known_v6);

  // ---- incoming sessions ----
  // The accept loop's side of the incoming-session queue (64 entries).
  // Queued sessions hold the node weakly; the one taken out holds it again.
  boost::asio::awaitable<std::optional<Session>> next_incoming();
  // No session is queued from now on; the waiting ones go, releasing their
  // entries (and so their admission slots), and next_incoming() answers none.
  void close_incoming();

  // ---- one datagram ----
  // IPv6 destinations (not IPv4-mapped) on the IPv6 socket when there is
  // one, everything else on the primary socket after QoS tagging. `bytes`
  // must stay valid until the send completes.
  boost::asio::awaitable<SendResult> send_to(const SocketAddress& to, ByteView bytes);

  // ---- signals ----
  // Our relay id changed while registered.
  const std::shared_ptr<runtime::Notify>& relay_id_changed() const { return relay_id_changed_; }
  // The relay refused our protocol version while registered.
  const std::shared_ptr<runtime::Notify>& version_error() const { return version_error_; }
  // Raised (notify_all) once every socket of this node is closed: the node
  // is gone and its receive loops have let go of them, so its port is free.
  // Taken before the last reference is dropped by whoever binds the port again.
  std::shared_ptr<runtime::Notify> sockets_closed() const;

  // ---- what it is ----
  const std::string& name() const { return name_; }
  std::uint8_t version() const { return version_; }
  bool is_v6() const { return version_ > 5; }
  NetworkMode network_mode() const { return network_mode_; }
  const SocketAddress& relay_addr() const { return relay_addr_; }
  const crypto::X25519Key& public_key() const { return public_key_; }
  SocketAddress local_addr() const;
  runtime::Runtime& runtime() const { return *runtime_; }
  runtime::Clock& clock() const { return *clock_; }

 protected:
  // Made only as the node's whole state (node_core.hpp).
  Node(std::string name, const SocketAddress& relay_addr, const crypto::X25519Key& public_key, NetworkMode mode,
       std::uint8_t version, runtime::Runtime& runtime, runtime::Clock& clock);
  ~Node();

 private:
  const std::string name_;
  const SocketAddress relay_addr_;
  const crypto::X25519Key public_key_;
  const NetworkMode network_mode_;
  const std::uint8_t version_;
  runtime::Runtime* const runtime_;
  runtime::Clock* const clock_;
  const std::shared_ptr<runtime::Notify> relay_id_changed_;
  const std::shared_ptr<runtime::Notify> version_error_;
};

}  // namespace kestrune::core::connection

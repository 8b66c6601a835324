#pragma once
// The viewer's one way to a host: what the user typed (an address, a host
// name or a device id) to a transport session over the node. A device id is
// tried on the LAN first when discovery knows it under the expected key,
// then through the relay; the proved host key is pinned afterwards. Nothing
// here proves a password: callers authenticate the session afterwards.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/config/config.hpp"
#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-proto/datagrams.hpp"
#include "platform/udp.hpp"

namespace kestrune::core::connection {
class Node;
}
namespace kestrune::core::runtime {
class Clock;
}

namespace kestrune::app::viewer {

class LanDiscovery;

inline constexpr std::string_view kConnectTarget = "kestrune_app::util";
inline constexpr std::uint16_t kDefaultPeerPort = 21118;
// The whole LAN attempt, Hello repetitions and answer wait included.
inline constexpr std::chrono::milliseconds kLanAttemptLimit{1500};
inline constexpr std::string_view kBadTargetKey = "err.badTarget";
inline constexpr std::string_view kLanConnectedLog = "same-LAN fast path: connected directly (discovery match)";
inline constexpr std::string_view kLanFallbackLog = "LAN fast path failed — falling back to the relay rendezvous";

// Host name and port to addresses, the system resolver by default; blocking.
using Resolver =
    std::function<Result<std::vector<platform::IpEndpoint>, std::string>(std::string_view host, std::uint16_t port)>;

// The key a connect to a device id expects of the host.
struct ExpectedKey {
  proto::PublicKey key{};
  bool v6 = false;
  friend bool operator==(const ExpectedKey&, const ExpectedKey&) = default;
};
struct ExpectedKeyLookup {
  std::optional<ExpectedKey> key;
  // The account's device list gave it (there was no pin); failures are worded by it.
  bool from_account = false;
};

struct ConnectedTarget {
  core::connection::Session session;
  // The socket address's text, or the grouped device id.
  std::string display;
  bool relayed = false;
  std::uint32_t rate_cap_kbps = 0;
};

struct ConnectOptions {
  Resolver resolver;                      // platform::resolve_host when empty
  core::runtime::Clock* clock = nullptr;  // the node's clock when null
};

// The trimmed text as a socket address: a numeric address with or without a
// port, or a name with a "." or ":" the resolver knows (the first IPv4
// answer, else the first). None for anything else.
core::runtime::Task<std::optional<core::connection::SocketAddress>> resolve_target(std::string_view trimmed,
                                                                                   Resolver resolver = {});

// The pin first; only without one, and signed in, the account's key.
core::runtime::Task<ExpectedKeyLookup> expected_key(shell::AppHandle app, std::string relay, std::uint32_t id,
                                                    core::runtime::Clock* clock = nullptr);

// `relay` is the relay setting, the scope of the pins; `discovery` may be null.
core::runtime::Task<Result<ConnectedTarget, std::string>> connect_to_target(
    std::string target, std::string relay, std::shared_ptr<LanDiscovery> discovery, shell::AppHandle app,
    std::shared_ptr<core::connection::Node> node, core::config::NetworkMode mode, ConnectOptions options = {});

}  // namespace kestrune::app::viewer

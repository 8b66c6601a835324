#pragma once
// Network facts that going online needs: where the relay is, which local
// IPv4 addresses the LAN beacon joins on, and the node's own bound address.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "platform/system_facts.hpp"
#include "platform/udp.hpp"

namespace kestrune::core::connection {
class Node;
}

namespace kestrune::app::util {

// The relay's port when its setting names none.
inline constexpr std::uint16_t kDefaultRelayPort = 21116;
inline constexpr std::string_view kRelayResolveKey = "err.relayResolve";

// Host name and port to addresses; blocking (it runs on the blocking pool).
using RelayResolver =
    std::function<Result<std::vector<platform::IpEndpoint>, std::string>(std::string_view host, std::uint16_t port)>;

// The relay setting as one socket address: ":21116" appended when the text
// has no colon; a numeric socket address as it stands; otherwise the
// resolver's first IPv4 answer, else its first. A failure is the text
// "<err.relayResolve>: <relay>". `resolver` empty means the system's.
core::runtime::Task<Result<core::connection::SocketAddress, std::string>> resolve_relay(std::string relay,
                                                                                      RelayResolver resolver = {});

}  // namespace kestrune::app::util

namespace kestrune::app::host {

// The interfaces' IPv4 addresses in the system's order, without loopback
// (127/8) and link-local (169.254/16) ones; empty when the list is unknown.
std::vector<std::array<std::uint8_t, 4>> lan_ipv4_addresses(
    const std::optional<std::vector<platform::InterfaceAddress>>& interfaces);
std::vector<std::array<std::uint8_t, 4>> lan_ipv4_addresses();

// The local address of the node's bound socket.
core::connection::SocketAddress node_local_addr(const core::connection::Node& node);

}  // namespace kestrune::app::host

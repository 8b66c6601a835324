#pragma once
// The routing table, asked for the next hop toward an address: the default
// IPv4 gateway a datagram to the internet would go through.

#include <array>
#include <cstdint>
#include <optional>

namespace kestrune::platform {

using RouteIpv4 = std::array<std::uint8_t, 4>;

// The gateway of the route the system would use toward `target` (no source
// address given); none when that route has no gateway, its gateway is
// 0.0.0.0, or the query fails. It may block: call it from blocking work.
std::optional<RouteIpv4> default_ipv4_gateway(const RouteIpv4& target);

}  // namespace kestrune::platform

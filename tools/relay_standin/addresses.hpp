#pragma once
// Addresses as the relay sees them and as it writes them into frames, and the
// one rule on where it may listen and send: loopback only, unless the NAT lab
// asked for its own public range too.

#include "kestrune-proto/datagrams.hpp"
#include "platform/udp.hpp"

namespace kestrune::tools::relay_standin {

// Where the stand-in may listen and send: 127.0.0.0/8, ::1, or an IPv4-mapped
// 127.0.0.0/8; after allow_lab_addresses(), also kLabRange.
bool is_permitted(const platform::IpAddress& address);

// The public side of the NAT lab's network namespaces: 203.0.113.0/24, a
// documentation range no real network routes. Process-wide, off by default.
inline constexpr std::string_view kLabRange = "203.0.113.0/24";
void allow_lab_addresses();
bool in_lab_range(const platform::IpAddress& address);

proto::SocketAddr to_socket_addr(const platform::IpEndpoint& endpoint);
platform::IpEndpoint to_endpoint(const proto::SocketAddr& addr);

}  // namespace kestrune::tools::relay_standin

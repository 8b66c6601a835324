#pragma once
// Addresses as the relay sees them and as it writes them into frames, and the
// one rule on where it may send: loopback only.

#include "kestrune-proto/datagrams.hpp"
#include "platform/udp.hpp"

namespace kestrune::tools::relay_standin {

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
bool is_loopback(const platform::IpAddress& address);

proto::SocketAddr to_socket_addr(const platform::IpEndpoint& endpoint);
platform::IpEndpoint to_endpoint(const proto::SocketAddr& addr);

}  // namespace kestrune::tools::relay_standin

#pragma once
// The node's socket address is the platform's (family, address, port and,
// for IPv6, flow information and scope id), the same record the flow service
// takes; here are its conversions to and from the wire form.

#include "kestrune-proto/datagrams.hpp"
#include "platform/address.hpp"

namespace kestrune::core::connection {

using SocketAddress = platform::SocketAddress;

// The wire form carries neither flow information nor scope.
proto::SocketAddr to_proto(const SocketAddress& addr);
SocketAddress from_proto(const proto::SocketAddr& addr);

// The IP alone, IPv4-mapped taken as IPv4, so caps count hosts, not ports.
SocketAddress canonical_ip(const SocketAddress& addr);
// The address a caller is counted by: an IPv4 address (IPv4-mapped taken as
// IPv4), or the /64 of an IPv6 address; no port. One host's /64 holds any
// number of addresses.
SocketAddress caller_group(const SocketAddress& addr);

}  // namespace kestrune::core::connection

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

}  // namespace kestrune::core::connection

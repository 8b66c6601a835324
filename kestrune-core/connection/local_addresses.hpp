#pragma once
// The addresses this device can offer a peer: the source addresses its
// routes toward the internet would use, learnt by connecting a UDP socket
// (which only picks the route; no datagram is ever sent), and our own
// candidate set for a hello or answer blob.

#include <optional>

#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-proto/peer_blob.hpp"

namespace kestrune::core::connection {

class Node;

// Where the probes aim their route lookups. Nothing is sent there, so any
// globally routed address of each family serves; a public DNS resolver's.
struct ProbeTargets {
  SocketAddress v4 = SocketAddress::v4({8, 8, 8, 8}, 80);
  SocketAddress v6 = SocketAddress::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}, 53);
};

// The local address a socket bound to "0.0.0.0:0" (or "[::]:0") gets once
// connected to `target`; none when any step fails.
std::optional<SocketAddress> route_source_v4(const SocketAddress& target);
std::optional<SocketAddress> route_source_v6(const SocketAddress& target);

// The IPv4 address toward the internet with the primary socket's port; none
// when it is IPv6, in 127.0.0.0/8, or a step fails.
std::optional<SocketAddress> local_ipv4(const Node& node);
// Only with an IPv6 socket: the global IPv6 address toward the internet
// with that socket's port, flow information and scope 0; otherwise none.
std::optional<SocketAddress> local_ipv6(const Node& node);

// What we tell a peer about ourselves: the LAN and IPv6 probes, the mapped
// address, and the signed-punch flag (we send and check signed punches).
proto::peer_blob::Candidates own_blob_candidates(const Node& node);

// Our public address as the router maps it (port mapping), when known.
std::optional<SocketAddress> mapped_addr(const Node& node);
void set_mapped_addr(Node& node, std::optional<SocketAddress> addr);
// Where the probes look up their routes.
ProbeTargets probe_targets(const Node& node);
void set_probe_targets(Node& node, ProbeTargets targets);

}  // namespace kestrune::core::connection

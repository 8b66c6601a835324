#pragma once
// Where a peer may be reached (its candidate set) and the rules that decide
// whether the source of an accepted punch becomes a session's path. Pure
// functions; callers hold the node's state lock.

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-proto/peer_blob.hpp"

namespace kestrune::core::connection {

inline constexpr std::string_view kPeerReflexiveLog =
    "punch: a peer-reflexive path (a new port of the public IP of the peer)";

struct CandidateSet {
  std::optional<SocketAddress> lan;
  std::optional<SocketAddress> mapped;
  std::optional<SocketAddress> ipv6;
  bool signed_punch = false;
  // The peer's IP as the relay or the datagram showed it (port 0); an
  // IPv4-mapped IPv6 address is kept as IPv4.
  std::optional<SocketAddress> observed_ip;
};

// The IPv4 form of an IPv4 address or an IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> ipv4_of(const SocketAddress& addr);
// The IP alone (port, flow and scope 0), an IPv4-mapped address as IPv4.
SocketAddress observed_ip_of(const SocketAddress& addr);

// Private, loopback or link-local: where a LAN path lives.
bool is_private_path_v4(const std::array<std::uint8_t, 4>& ip);
// Not a public unicast IPv4 address (private, shared, loopback, link-local,
// multicast, reserved, "this network", broadcast).
bool is_non_public_v4(const std::array<std::uint8_t, 4>& ip);

// The candidates of a blob as the peer at `observed` sent it: the one filter
// every received blob goes through.
CandidateSet parse_candidates(ByteView blob, const SocketAddress& observed);

// A session's path: where its traffic goes and how it got there.
struct PathRecord {
  SocketAddress path;
  CandidateSet candidates;
  bool relayed = false;
  bool confirmed = false;
};

// A punch (or punch answer) from `from`; true when accepted, and then the
// record is updated. A rejected offer changes nothing.
bool offer_path_unsigned(PathRecord& record, const SocketAddress& from);
// Only after the punch's tag verified: also accepts a new port of the peer's
// observed public IPv4 address.
bool offer_path_signed(PathRecord& record, const SocketAddress& from);

// The extra targets of a punch burst on the primary socket: LAN and mapped
// (the IPv6 candidate has a task of its own).
std::array<std::optional<SocketAddress>, 2> punch_extras(const CandidateSet& candidates);

}  // namespace kestrune::core::connection

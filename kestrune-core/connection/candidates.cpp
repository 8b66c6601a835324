// Candidate filtering and path offers. A candidate that fails a check is
// simply absent; an offer that fails changes nothing and logs nothing.

#include "kestrune-core/connection/candidates.hpp"

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::core::connection {

namespace {

using V4 = std::array<std::uint8_t, 4>;

// Decides which addresses a peer may be reached at and whether an incoming punch may move a
// session's path. parse_candidates reduces a received blob to a CandidateSet by holding its claims
// against the address the peer was seen at. The set later sits in a PathRecord, where
// offer_path_unsigned accepts the current path or a listed candidate, and offer_path_signed adds a
// match on the observed IPv4 alone. Both write through take_path, so a refused offer leaves the
// record as it was.
bool in_rfc1918_or_link_local(const V4& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 169 && ip[1] == 254);
}

bool is_candidate(const CandidateSet& c, const SocketAddress& s) {
  return (c.lan && *c.lan == s) || (c.mapped && *c.mapped == s) || (c.ipv6 && *c.ipv6 == s);
}

// Steps shared by both rules once the source is acceptable.
void take_path(PathRecord& record, const SocketAddress& from) {
  const auto current = ipv4_of(record.path);
  // A confirmed private IPv4 path gives way only to another private one. With a confirmed path in
  // 192.168/16, a punch from a public IPv4 or a real IPv6 address leaves it alone, while one from
  // 10/8 replaces it. relayed and confirmed are set either way.
  const bool sticky = record.confirmed && current && is_private_path_v4(*current);
  bool keep = false;
  if (sticky) {
    const auto s4 = ipv4_of(from);
    keep = !s4 || !is_private_path_v4(*s4);
  }
  if (!keep) record.path = from;
  record.relayed = false;
  record.confirmed = true;
}

CandidateSet candidates_from(const proto::peer_blob::Endpoints& endpoints, const SocketAddress& observed) {
  CandidateSet out;
  const auto observed4 = ipv4_of(observed);
  if (endpoints.lan && endpoints.lan->port != 0 && in_rfc1918_or_link_local(endpoints.lan->ip)) {
    out.lan = SocketAddress::v4(endpoints.lan->ip, endpoints.lan->port);
  }
  if (endpoints.mapped && observed4) {
    const auto& m = *endpoints.mapped;
    const bool is_observed_itself = m.ip == *observed4 && m.port == observed.port;
    // The mapped address counts only when it names the observed IP with another port: for an
    // observed port 4000, a mapped port 4000 adds nothing and 5000 is kept.
    if (m.port != 0 && !is_non_public_v4(m.ip) && m.ip == *observed4 && !is_observed_itself) {
      out.mapped = SocketAddress::v4(m.ip, m.port);
    }
  }
  out.signed_punch = (endpoints.flag & proto::peer_blob::kFlagIpv6) != 0;
  if (out.signed_punch && endpoints.ipv6 && endpoints.ipv6->port != 0 &&
      proto::peer_blob::is_usable_global_ipv6(endpoints.ipv6->ip)) {
    out.ipv6 = SocketAddress::v6(endpoints.ipv6->ip, endpoints.ipv6->port);
  }
  out.observed_ip = observed_ip_of(observed);
  return out;
}

}  // namespace

std::optional<V4> ipv4_of(const SocketAddress& addr) {
  if (!addr.is_v6()) return V4{addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]};
  if (addr.is_v4_mapped()) return V4{addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15]};
  return std::nullopt;
}

SocketAddress observed_ip_of(const SocketAddress& addr) {
  if (auto v4 = ipv4_of(addr)) return SocketAddress::v4(*v4, 0);
  SocketAddress out = addr;
  out.port = 0;
  out.flowinfo = 0;
  out.scope_id = 0;
  return out;
}

bool is_private_path_v4(const V4& ip) { return in_rfc1918_or_link_local(ip) || ip[0] == 127; }

bool is_non_public_v4(const V4& ip) {
  // The masks pick whole blocks: 100 with a second byte of 64 to 127 matches, so 100.100 counts
  // and 100.128 does not.
  return in_rfc1918_or_link_local(ip) || ip[0] == 127 || (ip[0] == 100 && (ip[1] & 0xC0) == 64) ||
         (ip[0] & 0xF0) == 224 || ip[0] == 0 || (ip[0] & 0xF0) == 240;  // 240/4 holds 255.255.255.255
}

CandidateSet parse_candidates(ByteView blob, const SocketAddress& observed) {
  return candidates_from(proto::peer_blob::read_endpoints(blob), observed);
}

bool offer_path_unsigned(PathRecord& record, const SocketAddress& from) {
  if (from != record.path && !is_candidate(record.candidates, from)) return false;
  take_path(record, from);
  return true;
}

bool offer_path_signed(PathRecord& record, const SocketAddress& from) {
  if (offer_path_unsigned(record, from)) return true;
  const auto s4 = ipv4_of(from);
  if (!s4 || is_non_public_v4(*s4)) return false;
  const auto& seen = record.candidates.observed_ip;
  // Only IPs are compared, as ipv4_of drops the port; a new source port of the same public IP
  // therefore passes.
  const auto seen4 = seen ? ipv4_of(*seen) : std::nullopt;
  if (!seen4 || *seen4 != *s4) return false;
  log::debug(kHandlersLogTarget, kPeerReflexiveLog, {{"from", from.to_string()}});
  take_path(record, from);
  return true;
}

std::array<std::optional<SocketAddress>, 2> punch_extras(const CandidateSet& candidates) {
  return {candidates.lan, candidates.mapped};
}

}  // namespace kestrune::core::connection

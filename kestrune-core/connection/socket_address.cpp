/*
 * Converts addresses between the platform record and the wire variant, and reduces them to keys
 * for counting callers. An IPv4 address occupies the first four bytes of ip, and an IPv4-mapped
 * one stays IPv6 in to_proto.
 */
#include "kestrune-core/connection/socket_address.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

namespace kestrune::core::connection {

proto::SocketAddr to_proto(const SocketAddress& addr) {
  if (!addr.is_v6()) {
    proto::SocketV4 v;
    std::memcpy(v.ip.data(), addr.ip.data(), 4);
    v.port = addr.port;
    return v;
  }
  return proto::SocketV6{.ip = addr.ip, .port = addr.port};
}

SocketAddress from_proto(const proto::SocketAddr& addr) {
  if (const auto* v = std::get_if<proto::SocketV4>(&addr)) return SocketAddress::v4(v->ip, v->port);
  const auto& v6 = std::get<proto::SocketV6>(addr);
  return SocketAddress::v6(v6.ip, v6.port);
}

SocketAddress canonical_ip(const SocketAddress& addr) {
  if (addr.is_v6() && addr.is_v4_mapped()) return SocketAddress::v4({addr.ip[12], addr.ip[13], addr.ip[14], addr.ip[15]}, 0);
  if (addr.is_v6()) return SocketAddress::v6(addr.ip, 0);
  return SocketAddress::v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]}, 0);
}

SocketAddress caller_group(const SocketAddress& addr) {
  if (!addr.is_v6() || addr.is_v4_mapped()) return canonical_ip(addr);
  // The last eight bytes stay zero, so addresses sharing a /64 compare alike.
  std::array<std::uint8_t, 16> prefix{};
  std::copy_n(addr.ip.begin(), 8, prefix.begin());
  return SocketAddress::v6(prefix, 0);
}

}  // namespace kestrune::core::connection

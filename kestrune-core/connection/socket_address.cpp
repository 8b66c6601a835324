#include "kestrune-core/connection/socket_address.hpp"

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

}  // namespace kestrune::core::connection

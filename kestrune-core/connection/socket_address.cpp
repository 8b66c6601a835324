#include "kestrune-core/connection/socket_address.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstring>
#include <variant>

#include "platform/address.hpp"

namespace kestrune::core::connection {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return platform::v4_address<SocketAddress>(ip, port);
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
  return platform::v6_address<SocketAddress>(ip, port, flowinfo, scope_id);
}

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) {
  std::array<std::uint8_t, 16> ip{};
  ip[15] = 1;
  return v6(ip, port);
}

bool SocketAddress::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) return std::nullopt;

  boost::system::error_code perr;
  const auto addr = boost::asio::ip::make_address(std::string(host), perr);
  if (perr || addr.is_v6() != bracketed) return std::nullopt;
  if (addr.is_v4()) return v4(addr.to_v4().to_bytes(), port);
  const auto a6 = addr.to_v6();
  return v6(a6.to_bytes(), port, 0, static_cast<std::uint32_t>(a6.scope_id()));
}

std::string SocketAddress::to_string() const {
  if (!is_v6()) {
    return boost::asio::ip::address_v4({ip[0], ip[1], ip[2], ip[3]}).to_string() + ":" + std::to_string(port);
  }
  // The scope as its number: names of interfaces differ between machines.
  std::string text = "[" + boost::asio::ip::address_v6(ip).to_string();
  if (scope_id != 0) text += "%" + std::to_string(scope_id);
  return text + "]:" + std::to_string(port);
}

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

platform::qos::Address to_qos(const SocketAddress& addr) {
  if (!addr.is_v6()) return platform::qos::Address::v4({addr.ip[0], addr.ip[1], addr.ip[2], addr.ip[3]}, addr.port);
  return platform::qos::Address::v6(addr.ip, addr.port, addr.flowinfo, addr.scope_id);
}

}  // namespace kestrune::core::connection

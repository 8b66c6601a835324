#include "tools/relay_standin/addresses.hpp"

#include <algorithm>
#include <atomic>

namespace kestrune::tools::relay_standin {
namespace {

std::atomic<bool> g_lab_addresses{false};

}  // namespace

void allow_lab_addresses() { g_lab_addresses.store(true); }

bool in_lab_range(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  return !address.is_v6() && b[0] == 203 && b[1] == 0 && b[2] == 113;
}

bool is_permitted(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  if (g_lab_addresses.load() && in_lab_range(address)) return true;
  if (!address.is_v6()) return b[0] == 127;
  const bool ten_zero = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (ten_zero && b[10] == 0 && b[11] == 0) {
    return std::all_of(b.begin() + 12, b.begin() + 15, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
  }
  return ten_zero && b[10] == 0xff && b[11] == 0xff && b[12] == 127;
}

proto::SocketAddr to_socket_addr(const platform::IpEndpoint& endpoint) {
  if (endpoint.address.is_v6()) {
    proto::SocketV6 v6;
    std::copy(endpoint.address.bytes.begin(), endpoint.address.bytes.end(), v6.ip.begin());
    v6.port = endpoint.port;
    return v6;
  }
  proto::SocketV4 v4;
  std::copy(endpoint.address.bytes.begin(), endpoint.address.bytes.begin() + 4, v4.ip.begin());
  v4.port = endpoint.port;
  return v4;
}

platform::IpEndpoint to_endpoint(const proto::SocketAddr& addr) {
  platform::IpEndpoint out;
  if (const auto* v4 = std::get_if<proto::SocketV4>(&addr)) {
    out.address = platform::IpAddress::v4(v4->ip[0], v4->ip[1], v4->ip[2], v4->ip[3]);
    out.port = v4->port;
    return out;
  }
  const auto& v6 = std::get<proto::SocketV6>(addr);
  out.address.family = platform::IpFamily::V6;
  std::copy(v6.ip.begin(), v6.ip.end(), out.address.bytes.begin());
  out.port = v6.port;
  return out;
}

}  // namespace kestrune::tools::relay_standin

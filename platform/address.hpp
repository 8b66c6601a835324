#pragma once
// The socket address records of the node and of the flow service share one
// shape: family, sixteen address bytes (IPv4 in the first four, the rest
// zero), port, and the IPv6-only flow information and scope id. They are
// filled here, the one place that knows where each part goes.

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrune::platform {

template <class Address>
Address v4_address(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  Address a;
  a.family = decltype(a.family)::V4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

template <class Address>
Address v6_address(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t flowinfo,
                   std::uint32_t scope_id) {
  Address a;
  a.family = decltype(a.family)::V6;
  a.ip = ip;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

}  // namespace kestrune::platform

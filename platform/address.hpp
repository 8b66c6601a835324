#pragma once
// A UDP socket address: family, sixteen address bytes (IPv4 in the first
// four, the rest zero), port, and the IPv6-only flow information and scope
// id. The one address type of the node and of the flow service; equality is
// exact, so the relay's address matches only itself.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

enum class AddressFamily : std::uint8_t { V4, V6 };

struct SocketAddress {
  using Family = AddressFamily;

  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes, the rest zero
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0);
  static SocketAddress loopback_v4(std::uint16_t port) { return v4({127, 0, 0, 1}, port); }
  static SocketAddress loopback_v6(std::uint16_t port);
  // Numeric forms only: "127.0.0.1:5", "[::1]:5", "[fe80::1%2]:5".
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_v6() const { return family == Family::V6; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // "1.2.3.4:5", "[fe80::1%2]:5"; the scope as its number, since names of
  // interfaces differ between machines.
  std::string to_string() const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace kestrune::platform

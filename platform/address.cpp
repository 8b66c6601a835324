/*
 * Builds socket addresses from raw bytes or numeric text and writes them back as text. Both
 * families share one sixteen-byte array, and the family decides how it is read. Parsing splits
 * host from port, lets Boost.Asio read the host and hands the bytes to the same factories other
 * callers use. Writing formats IPv6 groups by hand and adds the scope and port; flow information
 * is not part of the text, so a parsed address has it as zero.
 */
#include "platform/address.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/byte_order.hpp"

namespace kestrune::platform {

namespace {

// RFC 5952 text, as inet_ntop writes it: the longest run of two or more zero
// groups is "::" (the first such run on a tie); a mapped or compatible IPv4
// address ends in its dotted form.
std::string ipv6_text(const std::array<std::uint8_t, 16>& ip) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = load_be<std::uint16_t>(ip.data() + 2 * i);

  int best_at = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first run wins a tie: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1". A lone zero group is written as "0".
    if (j - i > best_len && j - i >= 2) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }

  // Exactly six leading zero groups mean a compatible address, five and then ffff a mapped one.
  // ::1 has seven, so it stays in hex.
  const bool dotted = best_at == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xffff));
  std::string out;
  char buf[8];
  const int last = dotted ? 6 : 8;
  for (int i = 0; i < last;) {
    if (i == best_at) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the colon is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
    ++i;
  }
  if (dotted) {
    // A mapped address ends in "ffff" here and needs the colon; a compatible one ends in "::" and
    // does not.
    if (out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%u", unsigned{ip[12]});
    out += buf;
    for (int i = 13; i < 16; ++i) {
      std::snprintf(buf, sizeof buf, ".%u", unsigned{ip[i]});
      out += buf;
    }
  }
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::V4;
  // The other twelve bytes stay zero, which equality relies on because it compares all sixteen.
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
  SocketAddress a;
  a.family = Family::V6;
  a.ip = ip;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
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
    // The bracket must be followed by a colon. For "[::1]:5" it is found at 4, so the host is
    // "::1" and the port text starts at 6.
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
  // The whole port text must be consumed: "5x" stops early, 65536 is out of range for sixteen
  // bits, and an empty port is refused.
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
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", unsigned{ip[0]}, unsigned{ip[1]}, unsigned{ip[2]},
                  unsigned{ip[3]}, unsigned{port});
    return buf;
  }
  std::string out = "[" + ipv6_text(ip);
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

}  // namespace kestrune::platform

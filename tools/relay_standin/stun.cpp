/*
 * Recognises STUN Binding Requests and builds the success response to them. binding_answer copies
 * request bytes 8 to 19 without checking the size, so is_binding_request must have accepted the
 * datagram first. The attributes are collected in a separate body because the header in front of
 * them carries its length.
 */
#include "tools/relay_standin/stun.hpp"

#include <algorithm>

namespace kestrune::tools::relay_standin {
namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// One address attribute: IPv4 (family 1) or IPv6 (family 2), XORed with the
// cookie (and the id for IPv6) for XOR-MAPPED-ADDRESS.
void put_address(Bytes& b, std::uint16_t type, const std::array<std::uint8_t, 16>& ip, bool v6, std::uint16_t port,
                 bool xored, ByteView id) {
  put16(b, type);
  // The length leaves out the type and length fields: it covers a zero byte, the family, two port
  // bytes and 4 or 16 address bytes.
  put16(b, v6 ? 20 : 8);
  b.push_back(0);
  b.push_back(v6 ? 2 : 1);
  // The mask is the first two cookie bytes: port 0x1234 goes out as 0x3326.
  put16(b, xored ? static_cast<std::uint16_t>(port ^ 0x2112) : port);
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t mask = 0;
    if (xored) mask = i < 4 ? kCookie[i] : id[i - 4];
    b.push_back(ip[i] ^ mask);
  }
}

}  // namespace

bool is_binding_request(ByteView d) {
  return d.size() >= 20 && d[0] == 0x00 && d[1] == 0x01 && std::equal(d.begin() + 4, d.begin() + 8, kCookie);
}

std::optional<Bytes> binding_answer(ByteView request, const platform::IpEndpoint& from, const StunScript& script) {
  if (script.mode == StunMode::silent) return std::nullopt;
  Bytes id(request.begin() + 8, request.begin() + 20);
  // One changed byte is enough for the id not to match the request's.
  if (script.mode == StunMode::wrong_id) id[0] ^= 0xFF;
  std::array<std::uint8_t, 16> ip = from.address.bytes;
  if (script.reflect) std::copy(script.reflect->begin(), script.reflect->end(), ip.begin());
  // A reflected address is IPv4, so an IPv6 source then gets the short IPv4 form.
  const bool v6 = from.address.is_v6() && !script.reflect;

  Bytes body;
  if (script.mode == StunMode::mapped_first) {
    // A different port in the plain form, so a reader that takes it is seen.
    put_address(body, 0x0001, ip, v6, static_cast<std::uint16_t>(from.port ^ 1), false, id);
  }
  if (script.mode == StunMode::ipv6_only) {
    // This is ::1, reported whatever the source's address.
    std::array<std::uint8_t, 16> six{};
    six[15] = 1;
    put_address(body, 0x0020, six, true, from.port, true, id);
  } else {
    put_address(body, 0x0020, ip, v6, from.port, true, id);
  }
  Bytes out;
  put16(out, 0x0101);
  put16(out, static_cast<std::uint16_t>(body.size()));
  out.insert(out.end(), kCookie, kCookie + 4);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kestrune::tools::relay_standin

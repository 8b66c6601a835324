/*
 * Instantiates the codec's decode template for each datagram union, filters discovery beacons and
 * prints socket addresses.
 */
#include <cstdio>

#include "common/byte_order.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::proto {

Result<BorrowedRelayFrame, DecodeError> decode_relay_frame(ByteView datagram) {
  return decode<BorrowedRelayFrame>(datagram);
}

Result<BorrowedPeerMsg, DecodeError> decode_peer_msg(ByteView datagram) {
  return decode<BorrowedPeerMsg>(datagram);
}

Result<RelayRequest, DecodeError> decode_relay_request(ByteView datagram) {
  return decode<RelayRequest>(datagram);
}

std::optional<Announce> read_announce(ByteView datagram) {
  auto a = decode<Announce>(datagram);
  if (!a) return std::nullopt;
  // Checked only after the whole record has decoded. The name's size counts UTF-8 bytes, not
  // characters: 64 pass, 65 are refused.
  if (a->magic != kAnnounceMagic || a->version != kAnnounceVersion || a->name.size() > kAnnounceMaxName) {
    return std::nullopt;
  }
  return std::move(a).value();
}

std::string to_string(const SocketAddr& addr) {
  char buf[64];
  if (const auto* v4 = std::get_if<SocketV4>(&addr)) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", v4->ip[0], v4->ip[1], v4->ip[2], v4->ip[3], v4->port);
    return buf;
  }
  const auto& v6 = std::get<SocketV6>(addr);
  std::string out = "[";
  for (int g = 0; g < 8; ++g) {
    if (g) out += ':';
    // Each group is two bytes in network order, printed without leading zeros: 0D B8 gives "db8".
    // Zero runs are not shortened, so the loopback address reads 0:0:0:0:0:0:0:1.
    std::snprintf(buf, sizeof buf, "%x", unsigned{load_be<std::uint16_t>(v6.ip.data() + 2 * g)});
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", v6.port);
  return out + buf;
}

}  // namespace kestrune::proto

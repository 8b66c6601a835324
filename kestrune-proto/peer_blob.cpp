/*
 * Writes and reads the peer blob, whose parts sit at fixed offsets and are told apart by length,
 * zero ports and one flag byte. The writer zeroes the whole area, fills in the parts it has and
 * moves the end past the last of them. The reader relies on that zeroing: a skipped endpoint reads
 * as port 0 and is dropped. Address filters apply on reading only, so a builder can write an
 * endpoint that its reader discards.
 */
#include "kestrune-proto/peer_blob.hpp"

#include <algorithm>
#include <cstring>

#include "common/byte_order.hpp"

namespace kestrune::proto::peer_blob {

namespace {

void put_v4(std::uint8_t* at, const SocketV4& ep) {
  std::memcpy(at, ep.ip.data(), 4);
  store_be(at + 4, ep.port);
}

// A port of 0 means absent, so a zeroed gap never becomes an endpoint. At offset 64 the blob needs
// 70 bytes.
std::optional<SocketV4> get_v4(ByteView blob, std::size_t offset) {
  if (blob.size() < offset + 6) return std::nullopt;
  SocketV4 ep;
  std::memcpy(ep.ip.data(), blob.data() + offset, 4);
  ep.port = load_be<std::uint16_t>(blob.data() + offset + 4);
  if (ep.port == 0) return std::nullopt;
  return ep;
}

}  // namespace

std::size_t write(std::span<std::uint8_t, kMaxSize> area, const PublicKey& pubkey, const Salt& salt,
                  const Candidates& c, ByteView extension) {
  std::fill(area.begin(), area.end(), std::uint8_t{0});
  std::memcpy(area.data(), pubkey.data(), 32);
  std::memcpy(area.data() + 32, salt.data(), 32);
  // `end` only grows, as the parts are handled in offset order. With just a mapped endpoint it
  // goes from 64 to 76 and bytes 64 to 69 stay zero.
  std::size_t end = kKeysEnd;
  if (c.lan) {
    put_v4(area.data() + kKeysEnd, *c.lan);
    end = kLanEnd;
  }
  if (c.mapped) {
    put_v4(area.data() + kLanEnd, *c.mapped);
    end = kMappedEnd;
  }
  // The flag is written even without an IPv6 address, giving a 77-byte blob; an address without
  // the flag is not written.
  if (c.flag) {
    area[kMappedEnd] = kFlagIpv6;
    end = kFlagEnd;
    if (c.ipv6) {
      std::memcpy(area.data() + kFlagEnd, c.ipv6->ip.data(), 16);
      store_be(area.data() + kFlagEnd + 16, c.ipv6->port);
      end = kIpv6End;
    }
  }
  if (!extension.empty() && extension.size() <= kMaxExtension) {
    std::memcpy(area.data() + kExtensionOffset, extension.data(), extension.size());
    end = kExtensionOffset + extension.size();
  }
  return end;
}

Bytes build(const PublicKey& pubkey, const Salt& salt, const Candidates& candidates, ByteView extension) {
  ByteArray<kMaxSize> area;
  const std::size_t n = write(area, pubkey, salt, candidates, extension);
  return Bytes(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<Keys> read_keys(ByteView blob) {
  if (blob.size() < kKeysEnd) return std::nullopt;
  Keys k;
  std::memcpy(k.pubkey.data(), blob.data(), 32);
  std::memcpy(k.salt.data(), blob.data() + 32, 32);
  return k;
}

Endpoints read_endpoints(ByteView blob) {
  Endpoints out;
  out.lan = get_v4(blob, kKeysEnd);
  // The LAN endpoint is filtered by address, the mapped one below is not.
  if (out.lan && !is_private_or_link_local(out.lan->ip)) out.lan.reset();
  out.mapped = get_v4(blob, kLanEnd);
  if (blob.size() >= kFlagEnd) out.flag = blob[kMappedEnd];
  // The length check matters because a blob may end right after its flag byte.
  if ((out.flag & kFlagIpv6) != 0 && blob.size() >= kIpv6End) {
    SocketV6 ep;
    std::memcpy(ep.ip.data(), blob.data() + kFlagEnd, 16);
    ep.port = load_be<std::uint16_t>(blob.data() + kFlagEnd + 16);
    if (ep.port != 0 && is_usable_global_ipv6(ep.ip)) out.ipv6 = ep;
  }
  return out;
}

bool is_private_or_link_local(const ByteArray<4>& ip) {
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168) ||
         (ip[0] == 169 && ip[1] == 254);
}

bool is_usable_global_ipv6(const ByteArray<16>& ip) {
  if ((ip[0] & 0xE0) != 0x20) return false;                          // 2000::/3
  if (ip[0] == 0x20 && ip[1] == 0x02) return false;                  // 2002::/16 (6to4)
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0 && ip[3] == 0) return false;  // 2001:0::/32 (Teredo)
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // documentation
  return true;
}

}  // namespace kestrune::proto::peer_blob

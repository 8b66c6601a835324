#pragma once
// The peer blob: the bytes of `hello` in Connect / Incoming and of `answer` in
// Answer / PeerFound. A hand-made layout, ports big-endian:
//   0  public key (32)      32 salt (32)
//   64 LAN endpoint   (IPv4 4 + port 2)
//   70 mapped endpoint (IPv4 4 + port 2)
//   76 flag byte (bit 0: an IPv6 endpoint follows)
//   77 IPv6 endpoint (16 + port 2)
//   95 v6 extension (1 to 133 bytes)
// The blob ends after the last part written; a missing part before a present
// one stays zero. An extension always puts the blob at 95 + its length.

#include <cstddef>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "kestrune-proto/datagrams.hpp"

namespace kestrune::proto::peer_blob {

inline constexpr std::size_t kKeysEnd = 64;
inline constexpr std::size_t kLanEnd = 70;
inline constexpr std::size_t kMappedEnd = 76;
inline constexpr std::size_t kFlagEnd = 77;
inline constexpr std::size_t kIpv6End = 95;
inline constexpr std::size_t kExtensionOffset = 95;
inline constexpr std::size_t kMaxExtension = 133;
inline constexpr std::size_t kMaxSize = 228;
inline constexpr std::uint8_t kFlagIpv6 = 0x01;

// What a builder knows of itself. The IPv6 endpoint is written only with `flag`.
struct Candidates {
  std::optional<SocketV4> lan;
  std::optional<SocketV4> mapped;
  bool flag = false;
  std::optional<SocketV6> ipv6;
};

// What a reader keeps, by the reading rules: a port of 0 or a part beyond the
// blob is absent; the LAN endpoint only when private or link-local; the IPv6
// endpoint only with flag bit 0, a blob of 95 bytes or more and a global
// unicast address outside 2002::/16, 2001:0::/32 and 2001:db8::/32.
struct Endpoints {
  std::optional<SocketV4> lan;
  std::optional<SocketV4> mapped;
  std::optional<SocketV6> ipv6;
  std::uint8_t flag = 0;  // 0 when the blob ends before it
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct Keys {
  PublicKey pubkey{};
  Salt salt{};
};

// Writes the blob into `area` (zeroed first) and returns its length. An
// extension of more than 133 bytes is left out.
std::size_t write(std::span<std::uint8_t, kMaxSize> area, const PublicKey& pubkey, const Salt& salt,
                  const Candidates& candidates, ByteView extension);
// The blob alone, in a new buffer of its exact size.
Bytes build(const PublicKey& pubkey, const Salt& salt, const Candidates& candidates, ByteView extension = {});

// The public key and salt, or nothing for a blob under 64 bytes.
std::optional<Keys> read_keys(ByteView blob);
Endpoints read_endpoints(ByteView blob);

bool is_private_or_link_local(const ByteArray<4>& ip);
bool is_usable_global_ipv6(const ByteArray<16>& ip);

}  // namespace kestrune::proto::peer_blob

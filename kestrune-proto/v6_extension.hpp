#pragma once
// The version 6 extension: magic "KR6", version byte, handshake pattern byte,
// then the first (or answering) Noise message of up to 128 bytes. It sits at
// offset 95 of a peer blob or right after the 76 bytes of a Hello / HelloAck.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::proto::v6_extension {

inline constexpr ByteArray<3> kMagic = {'K', 'R', '6'};
inline constexpr std::uint8_t kVersion = 6;
inline constexpr std::uint8_t kPatternIk = 1;
inline constexpr std::uint8_t kPatternIx = 2;
inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxMessage = 128;

// Where the extension is looked for; each carrier has its own offset and
// length range (blob: 100 to 228 bytes, magic at 95; hello datagram: 81 to
// 209 bytes, magic at 76).
enum class Carrier { PeerBlob, HelloDatagram };

struct Extension {
  std::uint8_t version = 0;
  std::uint8_t pattern = 0;
  ByteView message;  // borrows the carrier's bytes
};

// Magic, version 6, pattern, message, in a new buffer.
Bytes build(std::uint8_t pattern, ByteView noise_message);

// The extension of a blob or hello datagram, or nothing when the length is out
// of range, the magic differs or the version byte is below 6 (a version 5
// message).
std::optional<Extension> read(ByteView carrier, Carrier where);

}  // namespace kestrune::proto::v6_extension

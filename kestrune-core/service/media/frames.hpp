#pragma once
// Media inside the session: each frame is one payload, a type byte and its
// content. The type bytes stay clear of the binary data frames (6, 12, 13)
// and of JSON, so a receiver tells every payload kind by its first byte.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::core::service::media {

enum class MediaFrameType : std::uint8_t {
  VideoRtp = 1,   // one video RTP packet, unchanged
  AudioRtp = 2,   // one audio RTP packet, unchanged
  XorParity = 3,  // first seq, group size, XOR of lengths, XOR of bytes
  RsParity = 4,   // one Reed-Solomon parity shard of a group
};

// Room left behind a media frame for the session's authentication tag.
inline constexpr std::size_t kSealSpareBytes = 16;

// A type 1 or 2 frame around an RTP packet, with room for the tag.
Bytes rtp_frame(MediaFrameType type, ByteView packet);

// The Reed-Solomon parity header; on the wire big-endian, after the type byte.
struct RsParityHeader {
  std::uint16_t first_seq = 0;  // sequence number of data shard 0
  std::uint8_t k = 0;           // data shards of the group
  std::uint8_t m = 0;           // parity shards of the group
  std::uint8_t index = 0;       // this parity shard, 0 to m - 1
  std::uint16_t shard_len = 0;  // S
};

// Type byte and header: the parity shard starts here.
inline constexpr std::size_t kRsFrameHeaderBytes = 8;
// The same header as a payload without its type byte.
inline constexpr std::size_t kRsHeaderBytes = kRsFrameHeaderBytes - 1;

// Writes the type byte and the header into the first 8 bytes of `frame`.
void write_rs_header(std::span<std::uint8_t> frame, const RsParityHeader& header);
// The header of a payload without its type byte; none when too short for it.
std::optional<RsParityHeader> read_rs_header(ByteView payload);

// The XOR parity header, after the type byte.
struct XorParityHeader {
  std::uint16_t first_seq = 0;
  std::uint8_t count = 0;        // n: packets first to first + n - 1
  std::uint16_t length_xor = 0;  // XOR of the n packets' lengths
};
inline constexpr std::size_t kXorHeaderBytes = 5;

std::optional<XorParityHeader> read_xor_header(ByteView payload);

// A data shard: the packet's length as 2 bytes big-endian, then the packet.
inline constexpr std::size_t kShardLengthBytes = 2;

// Bytes 2 and 3 of an RTP header; none for fewer than 4 bytes.
std::optional<std::uint16_t> rtp_sequence(ByteView packet);

}  // namespace kestrune::core::service::media

#pragma once
// The fixed RTP header, parsed once at the edge: the reorder buffer orders by
// its sequence number and stream, the assembler also reads the marker, the
// time stamp and where the payload starts.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::render::stream {

inline constexpr std::size_t kRtpFixedHeaderBytes = 12;
inline constexpr std::size_t kRtpCsrcBytes = 4;
inline constexpr std::size_t kRtpExtensionHeaderBytes = 4;
inline constexpr std::uint8_t kRtpExtensionBit = 0x10;
inline constexpr std::uint8_t kRtpCsrcCountMask = 0x0F;
inline constexpr std::uint8_t kRtpMarkerBit = 0x80;
inline constexpr std::uint8_t kRtpPayloadTypeMask = 0x7F;

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  // Where the payload starts; absent when the CSRC list or the extension runs
  // past the packet or nothing follows the header.
  std::optional<std::size_t> payload_offset;
};

// Absent for a packet shorter than the fixed header.
std::optional<RtpHeader> parse_rtp_header(ByteView packet);

}  // namespace kestrune::render::stream

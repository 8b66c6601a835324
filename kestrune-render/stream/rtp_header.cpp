/*
 * Turns the start of a datagram into header fields and works out where the payload begins,
 * checking the length before it reads.
 */
#include "kestrune-render/stream/rtp_header.hpp"

#include "common/byte_order.hpp"

namespace kestrune::render::stream {

std::optional<RtpHeader> parse_rtp_header(ByteView packet) {
  if (packet.size() < kRtpFixedHeaderBytes) return std::nullopt;
  RtpHeader h;
  h.marker = (packet[1] & kRtpMarkerBit) != 0;
  h.payload_type = packet[1] & kRtpPayloadTypeMask;
  h.sequence = load_be<std::uint16_t>(packet, 2);
  h.timestamp = load_be<std::uint32_t>(packet, 4);
  h.ssrc = load_be<std::uint32_t>(packet, 8);

  const std::size_t csrc = packet[0] & kRtpCsrcCountMask;
  // Two CSRC entries make 12 + 8 = 20 bytes; an extension of three words adds 4 + 12, so the
  // payload starts at 36.
  std::size_t header = kRtpFixedHeaderBytes + kRtpCsrcBytes * csrc;
  if (packet[0] & kRtpExtensionBit) {
    if (header + kRtpExtensionHeaderBytes > packet.size()) return h;
    // The extension's length, in 32-bit words, follows its 16-bit profile.
    header += kRtpExtensionHeaderBytes + 4 * std::size_t{load_be<std::uint16_t>(packet, header + 2)};
  }
  if (packet.size() > header) h.payload_offset = header;
  return h;
}

}  // namespace kestrune::render::stream

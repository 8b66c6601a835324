/*
 * Builds and parses the byte layouts of media frames. Writers include the leading type byte while
 * readers expect it already removed, so each field sits one offset lower when read.
 */
#include "kestrune-core/service/media/frames.hpp"

#include "common/byte_order.hpp"

namespace kestrune::core::service::media {

Bytes rtp_frame(MediaFrameType type, ByteView packet) {
  Bytes out;
  // The spare capacity lets a 16-byte tag be appended without reallocating.
  out.reserve(1 + packet.size() + kSealSpareBytes);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

void write_rs_header(std::span<std::uint8_t> frame, const RsParityHeader& h) {
  frame[0] = static_cast<std::uint8_t>(MediaFrameType::RsParity);
  store_be(frame, 1, h.first_seq);
  frame[3] = h.k;
  frame[4] = h.m;
  frame[5] = h.index;
  store_be(frame, 6, h.shard_len);
}

// Only the length is checked; the ranges of k, m and index are left to the caller. Bytes 01 2C 0A
// 02 01 05 DE read as first_seq 300, k 10, m 2, index 1, shard_len 1502.
std::optional<RsParityHeader> read_rs_header(ByteView p) {
  if (p.size() < kRsHeaderBytes) return std::nullopt;
  return RsParityHeader{.first_seq = load_be<std::uint16_t>(p, 0),
                        .k = p[2],
                        .m = p[3],
                        .index = p[4],
                        .shard_len = load_be<std::uint16_t>(p, 5)};
}

std::optional<XorParityHeader> read_xor_header(ByteView p) {
  if (p.size() < kXorHeaderBytes) return std::nullopt;
  return XorParityHeader{
      .first_seq = load_be<std::uint16_t>(p, 0), .count = p[2], .length_xor = load_be<std::uint16_t>(p, 3)};
}

std::optional<std::uint16_t> rtp_sequence(ByteView packet) {
  if (packet.size() < 4) return std::nullopt;
  return load_be<std::uint16_t>(packet, 2);
}

}  // namespace kestrune::core::service::media

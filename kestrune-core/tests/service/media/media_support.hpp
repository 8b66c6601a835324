#pragma once
// RTP packets for the media tests: a 12-byte header and a payload of known bytes.

#include <cstdint>

#include "common/byte_order.hpp"
#include "common/bytes.hpp"

namespace kestrune::core::service::media::testing {

inline Bytes rtp_packet(std::uint16_t seq, std::uint32_t timestamp, bool marker, std::size_t size) {
  Bytes p(size, 0);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
  store_be(p, 2, seq);
  store_be(p, 4, timestamp);
  store_be(p, 8, std::uint32_t{0x1234});
  for (std::size_t i = 12; i < size; ++i) p[i] = static_cast<std::uint8_t>(seq * 7 + i);
  return p;
}

}  // namespace kestrune::core::service::media::testing

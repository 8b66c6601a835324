/*
 * Writes the fields of an Rtp out in wire order and joins byte strings. Lengths are not checked,
 * so a test can also build a broken packet, such as one whose extension is cut short.
 */
#pragma once
// Building RTP packets by hand for the receive-side tests.

#include <cstdint>
#include <initializer_list>

#include "common/bytes.hpp"

namespace kestrune::testing {

struct Rtp {
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint32_t ssrc = 0x5EED;
  bool marker = false;
  Bytes payload;
  Bytes extension;      // whole extension block: 4-byte header + words
  // At most 15, as it shares a byte with the extension flag.
  std::uint8_t csrc = 0;

  Bytes bytes() const {
    Bytes b;
    // Version 2 in the top bits; an extension and two CSRC entries give 0x80 | 0x10 | 2 = 0x92.
    b.push_back(static_cast<std::uint8_t>(0x80 | (extension.empty() ? 0 : 0x10) | csrc));
    b.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96));
    b.push_back(static_cast<std::uint8_t>(seq >> 8));
    b.push_back(static_cast<std::uint8_t>(seq));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(ssrc >> s));
    for (int i = 0; i < csrc * 4; ++i) b.push_back(0xCC);
    b.insert(b.end(), extension.begin(), extension.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Puts the four-byte Annex B start code before the NAL unit.
inline Bytes sc(const Bytes& nal) { return cat({Bytes{0, 0, 0, 1}, nal}); }

}  // namespace kestrune::testing

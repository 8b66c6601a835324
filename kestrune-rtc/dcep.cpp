/*
 * Converts between an Open struct and its bytes, with numbers in big-endian order. A 12-byte head
 * holds the types, priority, reliability value and two lengths; the label and protocol bytes
 * follow it.
 */
#include "kestrune-rtc/dcep.hpp"

#include <algorithm>

namespace kestrune::rtc {

namespace dcep {

std::optional<Open> parse_open(std::span<const std::uint8_t> m) {
  // The size test makes m[0] to m[11] readable for the lines below.
  if (m.size() < 12 || m[0] != kOpen) return std::nullopt;
  Open o;
  std::uint8_t type = m[1];
  // The top bit means unordered and the other seven choose the reliability: 0x81 is unordered with
  // limited retransmissions.
  o.ordered = (type & 0x80) == 0;
  switch (type & 0x7F) {
    case 0x00: o.reliability = Reliability::reliable; break;
    case 0x01: o.reliability = Reliability::retransmits; break;
    case 0x02: o.reliability = Reliability::timed; break;
    default: return std::nullopt;
  }
  o.priority = static_cast<std::uint16_t>((m[2] << 8) | m[3]);
  o.reliability_value = (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) | (std::uint32_t{m[6]} << 8) | m[7];
  std::size_t label = (std::size_t{m[8]} << 8) | m[9], protocol = (std::size_t{m[10]} << 8) | m[11];
  // Each length is at most 65535, so the sum cannot wrap. Bytes after the protocol are ignored.
  if (12 + label + protocol > m.size()) return std::nullopt;
  o.label.assign(reinterpret_cast<const char*>(m.data()) + 12, label);
  o.protocol.assign(reinterpret_cast<const char*>(m.data()) + 12 + label, protocol);
  return o;
}

std::vector<std::uint8_t> write_open(const Open& o) {
  std::vector<std::uint8_t> m{kOpen, static_cast<std::uint8_t>((o.ordered ? 0 : 0x80) | static_cast<std::uint8_t>(o.reliability)),
                              static_cast<std::uint8_t>(o.priority >> 8), static_cast<std::uint8_t>(o.priority)};
  for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<std::uint8_t>(o.reliability_value >> s));
  // The length fields have 16 bits, so longer strings are cut; the same cut lengths bound the
  // copies below.
  std::size_t label = std::min<std::size_t>(o.label.size(), 0xFFFF), protocol = std::min<std::size_t>(o.protocol.size(), 0xFFFF);
  for (std::size_t n : {label, protocol}) {
    m.push_back(static_cast<std::uint8_t>(n >> 8));
    m.push_back(static_cast<std::uint8_t>(n));
  }
  m.insert(m.end(), o.label.begin(), o.label.begin() + static_cast<std::ptrdiff_t>(label));
  m.insert(m.end(), o.protocol.begin(), o.protocol.begin() + static_cast<std::ptrdiff_t>(protocol));
  return m;
}

}  // namespace dcep

}  // namespace kestrune::rtc

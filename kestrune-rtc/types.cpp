/*
 * Turns text into fixed-size media ids, and packs IPv4 endpoints into integers and back into
 * dotted text.
 */
#include "kestrune-rtc/types.hpp"

namespace kestrune::rtc {

MediaId media_id(std::string_view text) {
  MediaId id;
  id.fill(' ');
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < id.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as such where char is signed.
    auto c = static_cast<unsigned char>(text[i]);
    // A UTF-8 continuation byte belongs to the character already replaced.
    if (c >= 0x80 && c < 0xC0 && i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80) continue;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // One "_" stands for a whole multi-byte character: "é" (C3 A9) gives a single one, and
    // "audio-1" gives "audio_1" plus nine blanks.
    id[n++] = keep ? static_cast<char>(c) : '_';
  }
  return id;
}

std::string Endpoint::ip_text() const {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

std::string Endpoint::text() const { return ip_text() + ":" + std::to_string(port); }

Endpoint endpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  // Widened before shifting, since 192 << 24 would not fit a signed int.
  return Endpoint{(std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d, port};
}

}  // namespace kestrune::rtc

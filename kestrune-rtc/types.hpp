#pragma once
// Small value types shared by the engine's parts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::rtc {

// The engine's fixed 16-byte identifier of a media section.
using MediaId = std::array<char, 16>;

// Every character other than an ASCII letter or digit becomes "_"; the first 16
// bytes are kept and the rest is filled with blanks.
MediaId media_id(std::string_view text);

// An IPv4 UDP endpoint; the address in host byte order.
struct Endpoint {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  std::string ip_text() const;
  std::string text() const;  // "a.b.c.d:port"
};

Endpoint endpoint(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

}  // namespace kestrune::rtc

#pragma once
// The host pointer's shape as the command channel describes it: five
// fields separated by white space (width, height, hotspot x, hotspot y, a
// PNG in Base64; later fields ignored), decoded into an immutable image.
// The payload comes from outside, so its memory is bounded: the Base64 text
// to 1 MiB, the image to 256 × 256, the PNG decoder to 64 MiB.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::render::side_cursor {

inline constexpr std::uint64_t kMinCursorSide = 1;
inline constexpr std::uint64_t kMaxCursorSide = 256;
inline constexpr std::size_t kMaxImageTextBytes = 0x100000;

struct CursorImage {
  std::vector<std::uint8_t> rgba;  // width × height × 4, not premultiplied, rows top to bottom
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float hotspot_x = 0;  // image pixels from the top-left corner
  float hotspot_y = 0;
};

// Why a payload was refused; nobody is told but the tests.
enum class PayloadError : std::uint8_t {
  BadSize,     // width or height not digits with an optional "+", or beyond 64 bits
  SizeRange,   // width or height outside 1..256
  BadHotspot,  // not a decimal number, or not finite
  TooLong,     // field 5 longer than 1 MiB
  BadBase64,   // a character outside the alphabet, the blanks and "="
  BadPng,      // not a PNG of exactly the size given, 8 bits per channel, RGBA
};

Result<std::shared_ptr<const CursorImage>, PayloadError> parse_cursor_payload(std::string_view payload);

}  // namespace kestrune::render::side_cursor

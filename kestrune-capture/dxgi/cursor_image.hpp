#pragma once
// Pointer shapes turned into images an alpha blend and an inverting blend
// can draw, and turned to a rotated output's native orientation. The shape
// bytes come from outside: nothing is read past their end, and a shape that
// does not fit its own size gives nothing.

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::capture::dxgi {

// width × height pixels of 4 bytes (blue, green, red, alpha), rows without padding.
struct Bitmap {
  Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// A converted shape: the colour image and, for shapes that invert what lies
// below them, the invert image of the same size.
struct CursorImage {
  Bytes colour;
  std::optional<Bytes> invert;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace cursor_image {

// `kind` as the duplication names it: 1 monochrome (height counts the AND
// and the XOR mask), 2 colour, 4 masked colour; anything else gives nothing.
std::optional<CursorImage> convert(ByteView bytes, std::uint32_t kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pitch);

// 90, 180 or 270 degrees; any other angle, a short buffer or a size that
// overflows leaves the image as it is.
Bitmap rotate(Bitmap image, int degrees);

}  // namespace cursor_image
}  // namespace kestrune::capture::dxgi

/*
 * Turns the raw bytes of a pointer shape into tightly packed four-byte pixels, split between a
 * colour image and an optional invert image, and turns packed images by quarter turns. convert
 * checks kind, size, pitch and buffer length, then passes the shape to monochrome or colour, which
 * index the bytes without checks of their own and so depend on it.
 */
#include "kestrune-capture/dxgi/cursor_image.hpp"

#include <cstring>
#include <limits>

#include "common/byte_order.hpp"

namespace kestrune::capture::dxgi::cursor_image {
namespace {

using u128 = unsigned __int128;

constexpr std::uint32_t kMonochrome = 1;
constexpr std::uint32_t kColour = 2;
constexpr std::uint32_t kMaskedColour = 4;
// Below this count, four bytes per pixel still fit in 64 bits.
constexpr u128 kMaxPixels = u128{1} << 62;
constexpr std::uint8_t kMaskOpaque = 0xFF;

void put(Bytes& image, std::size_t pixel, std::uint32_t value) {
  store_le(image.data() + pixel * 4, value);
}

// The XOR mask follows the AND mask, rows * pitch bytes further on, and the leftmost pixel is the
// highest bit. With 32 rows and a pitch of 4, pixel (9, 1) is bit 0x40 of byte 5 and of byte 133.
CursorImage monochrome(ByteView bytes, std::uint32_t width, std::uint32_t rows, std::uint32_t pitch) {
  CursorImage out;
  out.width = width;
  out.height = rows;
  const std::size_t pixels = std::size_t{width} * rows;
  out.colour.assign(pixels * 4, 0);
  out.invert = Bytes(pixels * 4, 0);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t byte = std::size_t{y} * pitch + x / 8;
      const std::size_t xor_byte = (std::size_t{rows} + y) * pitch + x / 8;
      const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
      const bool and_bit = (bytes[byte] & bit) != 0;
      const bool xor_bit = (bytes[xor_byte] & bit) != 0;
      const std::size_t at = std::size_t{y} * width + x;
      // A clear AND bit draws opaque white or black by the XOR bit. A set one leaves the pixel
      // transparent here, and with XOR also set it inverts the screen instead.
      put(out.colour, at, and_bit ? 0x00000000u : (xor_bit ? 0xFFFFFFFFu : 0xFF000000u));
      if (and_bit && xor_bit) put(*out.invert, at, 0xFFFFFFFFu);
    }
  }
  return out;
}

CursorImage colour(ByteView bytes, std::uint32_t width, std::uint32_t rows, std::uint32_t pitch, bool masked) {
  CursorImage out;
  out.width = width;
  out.height = rows;
  const std::size_t row_bytes = std::size_t{width} * 4;
  out.colour.resize(row_bytes * rows);
  for (std::uint32_t y = 0; y < rows; ++y) {
    std::memcpy(out.colour.data() + y * row_bytes, bytes.data() + std::size_t{y} * pitch, row_bytes);
  }
  if (!masked) return out;
  out.invert = Bytes(out.colour.size(), 0);
  for (std::size_t i = 0; i < out.colour.size(); i += 4) {
    if (out.colour[i + 3] == kMaskOpaque) {
      // This pixel is XORed with the screen: it goes to the invert pass.
      std::memcpy(out.invert->data() + i, out.colour.data() + i, 4);
      std::memset(out.colour.data() + i, 0, 4);
    } else {
      // Other alpha values mean the pixel replaces the screen; left at 0, the alpha would make it
      // vanish in the blend.
      out.colour[i + 3] = 0xFF;
    }
  }
  return out;
}

}  // namespace

std::optional<CursorImage> convert(ByteView bytes, std::uint32_t kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pitch) {
  if (kind != kMonochrome && kind != kColour && kind != kMaskedColour) return std::nullopt;
  // Half the height is the picture, so a monochrome height of 1 gives no rows and is refused
  // below.
  const std::uint32_t rows = kind == kMonochrome ? height / 2 : height;
  if (width == 0 || rows == 0) return std::nullopt;
  if (u128{width} * rows >= kMaxPixels) return std::nullopt;
  if (kind == kMonochrome) {
    if (pitch < (std::uint64_t{width} + 7) / 8) return std::nullopt;
    if (u128{bytes.size()} < u128{2} * rows * pitch) return std::nullopt;
    return monochrome(bytes, width, rows, pitch);
  }
  if (pitch < std::uint64_t{width} * 4) return std::nullopt;
  // The last row needs its pixels but not its padding: 32 × 32 at a pitch of 256 needs 128 + 256 *
  // 31 = 8064 bytes, not 8192.
  if (u128{bytes.size()} < u128{width} * 4 + u128{pitch} * (rows - 1)) return std::nullopt;
  return colour(bytes, width, rows, pitch, kind == kMaskedColour);
}

// 90 turns the image counter-clockwise and 270 clockwise, both swapping width and height. For a 3
// × 2 image at 90, the top right pixel (2, 0) lands at index (3 - 1 - 2) * 2 + 0 = 0, the top left
// of a 2 × 3 image.
Bitmap rotate(Bitmap image, int degrees) {
  if (degrees != 90 && degrees != 180 && degrees != 270) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const u128 need = u128{w} * h * 4;
  if (need > std::numeric_limits<std::size_t>::max() || image.pixels.size() < need) return image;
  Bitmap out;
  out.pixels.resize(static_cast<std::size_t>(need));
  out.width = degrees == 180 ? w : h;
  out.height = degrees == 180 ? h : w;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t to = 0;
      if (degrees == 90) {
        to = std::size_t{w - 1 - x} * h + y;  // (x, y) -> (y, w - 1 - x)
      } else if (degrees == 180) {
        to = std::size_t{h - 1 - y} * w + (w - 1 - x);
      } else {
        to = std::size_t{x} * h + (h - 1 - y);  // (x, y) -> (h - 1 - y, x)
      }
      std::memcpy(out.pixels.data() + to * 4, image.pixels.data() + (std::size_t{y} * w + x) * 4, 4);
    }
  }
  return out;
}

}  // namespace kestrune::capture::dxgi::cursor_image

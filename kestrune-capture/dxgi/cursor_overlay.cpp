/*
 * Draws the pointer over a captured picture in software. compose copies the desktop image into the
 * source's composition buffer, finds where the pointer lies in the output's native orientation,
 * and blends the colour image and then the invert image there; draw_pointer blends a colour image
 * into a buffer its caller supplies. Both go through draw, which clips but trusts the buffer
 * sizes, so they check these first.
 */
#include "kestrune-capture/dxgi/cursor_overlay.hpp"

#include <algorithm>
#include <cstring>

#include "kestrune-capture/dxgi/dxgi_capture.hpp"

namespace kestrune::capture::dxgi {
namespace {

using platform::capture::Rotation;

// x / 255 rounded to the nearest (255 is odd, so there is never a tie).
inline std::uint8_t div255(std::uint32_t x) { return static_cast<std::uint8_t>((x + 127) / 255); }

// src × a + dst × (1 − a) on the colour channels.
void blend_colour(std::uint8_t* dst, const std::uint8_t* src) {
  // Source 200 at alpha 128 over 100 gives (200 * 128 + 100 * 127) / 255, rounded to 150. The
  // target's own alpha is left alone.
  const std::uint32_t a = src[3];
  if (a == 0) return;
  for (int c = 0; c < 3; ++c) dst[c] = div255(src[c] * a + dst[c] * (255 - a));
}

// src × (1 − dst) + dst × (1 − src) per channel.
void blend_invert(std::uint8_t* dst, const std::uint8_t* src) {
  // A source of 255 turns 40 into 215, and a source of 0 changes nothing.
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t s = src[c];
    const std::uint32_t d = dst[c];
    dst[c] = div255(s * (255 - d) + d * (255 - s));
  }
}

template <class Blend>
void draw(Bytes& target, std::uint32_t tw, std::uint32_t th, const Bitmap& image, const CursorPlacement& at,
          Blend blend) {
  // The image fills the placement one to one; what lies outside the target is clipped.
  const std::int64_t x0 = std::max<std::int64_t>(0, at.x);
  const std::int64_t y0 = std::max<std::int64_t>(0, at.y);
  // Signed 64-bit bounds allow a pointer partly off the edge: at x = -5, a 32 wide image covers
  // target columns 0 to 26, starting from its own column 5. Entirely outside, the range is empty.
  // Bounding by the image as well keeps reads inside it when the placement is larger.
  const std::int64_t x1 = std::min<std::int64_t>({tw, at.x + at.width, at.x + image.width});
  const std::int64_t y1 = std::min<std::int64_t>({th, at.y + at.height, at.y + image.height});
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* row = target.data() + static_cast<std::size_t>(y) * tw * 4;
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y - at.y) * image.width * 4;
    for (std::int64_t x = x0; x < x1; ++x) {
      blend(row + static_cast<std::size_t>(x) * 4, src + static_cast<std::size_t>(x - at.x) * 4);
    }
  }
}

bool fits(const Bitmap& b) { return b.pixels.size() >= std::size_t{b.width} * b.height * 4; }

}  // namespace

// Takes the unrotated shape size and the native size of the output, and follows the same mapping
// as cursor_image::rotate. For a 32 × 48 shape at (100, 200) on a 1920 × 1080 image, Rotate90
// gives x = 200, y = 1080 - 32 - 100 = 948, 48 wide and 32 high.
CursorPlacement cursor_placement(std::int32_t px, std::int32_t py, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                                 std::uint32_t h, Rotation rotation) {
  const std::int64_t x = px;
  const std::int64_t y = py;
  const std::int64_t W = w;
  const std::int64_t H = h;
  const std::int64_t SW = sw;
  const std::int64_t SH = sh;
  switch (rotation) {
    case Rotation::Rotate90:
      return {y, H - SW - x, SH, SW};
    case Rotation::Rotate180:
      return {W - SW - x, H - SH - y, SW, SH};
    case Rotation::Rotate270:
      return {W - SH - y, x, SH, SW};
    default:
      return {x, y, SW, SH};
  }
}

void draw_pointer(Bytes& target, std::uint32_t w, std::uint32_t h, const Bitmap& colour, std::int64_t x,
                  std::int64_t y) {
  if (!fits(colour) || target.size() < std::size_t{w} * h * 4) return;
  draw(target, w, h, colour, CursorPlacement{x, y, colour.width, colour.height}, blend_colour);
}

bool CursorOverlay::compose(DxgiCapture& source, Rotation rotation) {
  const CursorState& c = source.cursor;
  if (!c.visible || !c.colour || c.shape_width == 0 || c.shape_height == 0) return false;
  if (!source.cursor_renderer && !source.renderer_attempted) {
    // Set before the attempt, so a failed creation is not repeated on the following frames.
    source.renderer_attempted = true;
    if (auto made = CursorOverlay::create()) source.cursor_renderer = std::move(made).value();
  }
  if (!source.cursor_renderer || !source.duplication) return false;
  const auto desktop = source.duplication->image();
  const std::uint32_t w = source.mode.width;
  const std::uint32_t h = source.mode.height;
  if (source.composition.empty() || source.composition.size() != desktop.size() ||
      desktop.size() != std::size_t{w} * h * 4) {
    return false;
  }
  // A fresh copy each time removes the pointer drawn earlier and leaves the desktop image itself
  // without one.
  std::memcpy(source.composition.data(), desktop.data(), desktop.size());
  const CursorPlacement at = cursor_placement(c.x, c.y, c.shape_width, c.shape_height, w, h, rotation);
  if (fits(*c.colour)) draw(source.composition, w, h, *c.colour, at, blend_colour);
  if (c.invert && fits(*c.invert)) draw(source.composition, w, h, *c.invert, at, blend_invert);
  return true;
}

}  // namespace kestrune::capture::dxgi

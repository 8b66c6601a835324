#pragma once
// The pointer drawn into a copy of the desktop image, on the CPU: the colour
// image with a straight-alpha blend, then the invert image with the
// inverting blend (white inverts what lies below, black leaves it alone),
// placed for the output's rotation and clipped to the image.

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "kestrune-capture/dxgi/cursor_image.hpp"
#include "platform/capture.hpp"

namespace kestrune::capture::dxgi {

struct DxgiCapture;

// Where the rotated pointer image lands in the duplicated image.
struct CursorPlacement {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const CursorPlacement&, const CursorPlacement&) = default;
};

// From the pointer's position on the output (px, py, desktop orientation),
// the shape size before rotation (sw, sh) and the duplicated mode size
// (w, h, the output's native orientation).
CursorPlacement cursor_placement(std::int32_t px, std::int32_t py, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                                 std::uint32_t h, platform::capture::Rotation rotation);

// Draws a pointer image (straight alpha) with its top left at (x, y) into a
// w × h BGRA image, clipped to it. The window source uses it as it stands.
void draw_pointer(Bytes& target, std::uint32_t w, std::uint32_t h, const Bitmap& colour, std::int64_t x,
                  std::int64_t y);

// The drawing objects of a source. The CPU path needs none of the shader
// objects; the source still makes it once and never again after a failure.
class CursorOverlay {
 public:
  static Result<CursorOverlay, platform::capture::Error> create() { return CursorOverlay{}; }

  // Copies the desktop image into the composition buffer and draws the
  // pointer on it. True when the composition buffer is the frame to send;
  // false sends the desktop image as it is.
  static bool compose(DxgiCapture& source, platform::capture::Rotation rotation);
};

}  // namespace kestrune::capture::dxgi

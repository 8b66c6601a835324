#pragma once
// The pointer of a display source: its current shape as the images the
// overlay draws, where it lies on the captured output, and whether it shows
// there. Every failure only costs the pointer.

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "kestrune-capture/dxgi/cursor_image.hpp"
#include "platform/capture.hpp"

namespace kestrune::capture::dxgi {

struct DxgiCapture;

struct CursorState {
  std::optional<Bitmap> colour;  // drawn with the alpha blend
  std::optional<Bitmap> invert;  // drawn with the inverting blend; absent for colour shapes
  std::int32_t x = 0;            // top left of the image on the output: pointer - origin - hot spot
  std::int32_t y = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  std::uint32_t shape_width = 0;  // before rotation; 0 × 0 while there is no usable shape
  std::uint32_t shape_height = 0;
  bool visible = false;  // shown, and on this output

  // After every acquired frame: reads a new shape when the frame announces
  // one (a failure keeps the previous shape and is answered), and takes the
  // frame's position when it carries one.
  static Result<void, platform::capture::Error> update_shape(DxgiCapture& source,
                                                             const platform::capture::FrameInfo& info,
                                                             int rotation_degrees);
  // For every emitted frame: where the system shows the pointer now.
  static void update_position(DxgiCapture& source);
};

// 90, 180, 270 for the turned rotations, else 0.
int rotation_degrees(platform::capture::Rotation rotation);

}  // namespace kestrune::capture::dxgi

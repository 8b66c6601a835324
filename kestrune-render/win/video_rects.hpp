#pragma once
// Where the picture goes in the window for each scaling mode: which
// rectangle of the picture is shown and where in the window. All arithmetic
// is in 32-bit floats; round is half away from zero; every conversion to a
// 32-bit signed integer saturates, NaN giving 0.

#include <cstdint>

#include "kestrune-render/win/process_state.hpp"
#include "platform/present.hpp"

namespace kestrune::render::win {

using platform::PixelRect;

struct VideoRects {
  PixelRect source;
  PixelRect destination;
  friend bool operator==(const VideoRects&, const VideoRects&) = default;
};

std::int32_t saturate_i32(float value);
// round() half away from zero, then saturate_i32.
std::int32_t round_to_i32(float value);

// (vw, vh): picture size; (w, h): window size.
VideoRects video_rects(ScaleMode mode, std::uint32_t vw, std::uint32_t vh, std::uint32_t w, std::uint32_t h);

}  // namespace kestrune::render::win

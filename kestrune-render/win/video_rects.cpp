/*
 * Works out a source and a destination rectangle in floats and passes the computed edges through
 * saturate_i32 last, so that sizes beyond the signed range clamp instead of overflowing. No state
 * is kept.
 */
#include "kestrune-render/win/video_rects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrune::render::win {

std::int32_t saturate_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is the first float above the largest i32.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t round_to_i32(float value) { return saturate_i32(std::round(value)); }

VideoRects video_rects(ScaleMode mode, std::uint32_t vw_in, std::uint32_t vh_in, std::uint32_t w_in,
                       std::uint32_t h_in) {
  const auto vw = static_cast<float>(vw_in);
  const auto vh = static_cast<float>(vh_in);
  const auto w = static_cast<float>(w_in);
  const auto h = static_cast<float>(h_in);
  const PixelRect whole{0, 0, saturate_i32(w), saturate_i32(h)};
  // Fit would divide by zero for an empty picture, so here one source pixel is mapped to the whole
  // window in any mode.
  if (vw_in == 0 || vh_in == 0) return {{0, 0, 1, 1}, whole};
  const PixelRect picture{0, 0, saturate_i32(vw), saturate_i32(vh)};
  switch (mode) {
    case ScaleMode::Stretch: return {picture, whole};
    case ScaleMode::Original: {
      const float cw = std::min(vw, w);
      const float ch = std::min(vh, h);
      // A 1920 wide picture in a 1280 wide window has cw 1280, sl 320 and dl 0, so its middle is
      // shown.
      const float sl = std::round((vw - cw) / 2.0f);
      const float st = std::round((vh - ch) / 2.0f);
      const float dl = std::round((w - cw) / 2.0f);
      const float dt = std::round((h - ch) / 2.0f);
      return {{saturate_i32(sl), saturate_i32(st), saturate_i32(sl + cw), saturate_i32(st + ch)},
              {saturate_i32(dl), saturate_i32(dt), saturate_i32(dl + cw), saturate_i32(dt + ch)}};
    }
    case ScaleMode::Fit: break;
  }
  // The smaller ratio fits both sides: 1920x1080 in 960x1000 gives s 0.5, so 960x540 at top 230.
  const float s = std::min(w / vw, h / vh);
  const float dw = std::round(s * vw);
  const float dh = std::round(s * vh);
  const float left = std::round((w - dw) / 2.0f);
  const float top = std::round((h - dh) / 2.0f);
  return {picture, {saturate_i32(left), saturate_i32(top), saturate_i32(left + dw), saturate_i32(top + dh)}};
}

}  // namespace kestrune::render::win

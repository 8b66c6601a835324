/*
 * Builds test pictures in memory: it paints a fresh pattern, damages it by tearing or by painting
 * over blocks, and scales it into a larger or smaller window. Damage is normally done before
 * placed(), because block positions are worked out from the size of the whole picture. Apart from
 * paint_block, which changes its argument, the functions return a new Picture and leave their
 * inputs alone.
 */
#include "support/picture_ops.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace kestrune::tools::e2e::testing {

Picture placed(PixelView picture, int window_width, int window_height, const Placement& at) {
  // Pixels that the copy below does not reach keep what a new Picture holds, and these form the
  // bars around the picture.
  Picture out(window_width, window_height);
  Picture scaled(at.width, at.height);
  // The format is the same on both sides, with blue first and an unused fourth byte, so swscale
  // only changes the size.
  SwsContext* sws = sws_getContext(picture.width, picture.height, AV_PIX_FMT_BGR0, at.width, at.height,
                                   AV_PIX_FMT_BGR0, SWS_BICUBIC, nullptr, nullptr, nullptr);
  const std::uint8_t* src[1] = {picture.data};
  const int src_stride[1] = {static_cast<int>(picture.stride)};
  PixelSpan s = scaled.span();
  std::uint8_t* dst[1] = {s.data};
  const int dst_stride[1] = {static_cast<int>(s.stride)};
  sws_scale(sws, src, src_stride, 0, picture.height, dst, dst_stride);
  sws_freeContext(sws);
  PixelSpan o = out.span();
  for (int y = 0; y < at.height; ++y) {
    const int oy = at.y + y;
    if (oy < 0 || oy >= window_height) continue;
    // Clips to the window. With at.x = -10 the copy starts at window column 0 and source column
    // 10.
    const int x0 = std::max(0, at.x);
    const int x1 = std::min(window_width, at.x + at.width);
    if (x1 <= x0) continue;
    std::memcpy(o.data + static_cast<std::size_t>(oy) * o.stride + static_cast<std::size_t>(x0) * 4,
                s.data + static_cast<std::size_t>(y) * s.stride + static_cast<std::size_t>(x0 - at.x) * 4,
                static_cast<std::size_t>(x1 - x0) * 4);
  }
  return out;
}

Picture torn_rows(PixelView upper, PixelView lower, int split) {
  Picture out(upper.width, upper.height);
  PixelSpan o = out.span();
  for (int y = 0; y < upper.height; ++y) {
    // Row `split` itself already comes from the lower picture.
    const PixelView& from = y < split ? upper : lower;
    std::memcpy(o.data + static_cast<std::size_t>(y) * o.stride, from.data + static_cast<std::size_t>(y) * from.stride,
                static_cast<std::size_t>(upper.width) * 4);
  }
  return out;
}

Picture torn_columns(PixelView left, PixelView right, int split) {
  Picture out(left.width, left.height);
  PixelSpan o = out.span();
  for (int y = 0; y < left.height; ++y) {
    std::uint8_t* row = o.data + static_cast<std::size_t>(y) * o.stride;
    // `split` must lie between 0 and the width. Outside that range one of the two lengths would be
    // negative and turn into a huge size_t.
    std::memcpy(row, left.data + static_cast<std::size_t>(y) * left.stride, static_cast<std::size_t>(split) * 4);
    std::memcpy(row + static_cast<std::size_t>(split) * 4,
                right.data + static_cast<std::size_t>(y) * right.stride + static_cast<std::size_t>(split) * 4,
                static_cast<std::size_t>(left.width - split) * 4);
  }
  return out;
}

// Works on an unplaced picture, since the layout is derived from its full size. Rows and columns
// are half-open ranges, so neighbouring blocks never overlap.
void paint_block(PixelSpan picture, bool top_strip, int block, Rgb colour) {
  const PatternLayout layout(picture.width, picture.height);
  const auto rows = layout.strip_rows(top_strip);
  for (int y = rows[0]; y < rows[1]; ++y) {
    std::uint8_t* row = picture.data + static_cast<std::size_t>(y) * picture.stride;
    for (int x = layout.block_edge(block); x < layout.block_edge(block + 1); ++x) {
      row[x * 4] = colour.b;
      row[x * 4 + 1] = colour.g;
      row[x * 4 + 2] = colour.r;
    }
  }
}

Picture pattern_picture(int width, int height, std::uint64_t timestamp_us) {
  Picture p(width, height);
  paint_picture(p.span(), timestamp_us);
  return p;
}

}  // namespace kestrune::tools::e2e::testing

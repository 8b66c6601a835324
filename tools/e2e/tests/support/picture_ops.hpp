#pragma once
// Pictures as a viewer's window could show them: scaled with libswscale
// (bicubic), placed on a black window, torn between two frames, or with
// blocks of a strip painted over.

#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e::testing {

struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A black window of this size with the picture scaled into `at`.
Picture placed(PixelView picture, int window_width, int window_height, const Placement& at);
// Rows above `split` from `upper`, the rest from `lower` (same size).
Picture torn_rows(PixelView upper, PixelView lower, int split);
// Columns left of `split` from `left`, the rest from `right`.
Picture torn_columns(PixelView left, PixelView right, int split);
// One block of the top or bottom strip painted in this colour.
void paint_block(PixelSpan picture, bool top_strip, int block, Rgb colour);
// A fresh pattern picture of this size with these microseconds.
Picture pattern_picture(int width, int height, std::uint64_t timestamp_us);

}  // namespace kestrune::tools::e2e::testing

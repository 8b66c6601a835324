// Where the side cursor goes: the video's own mapping for each scaling
// mode, the scale, the hotspot, then points at 1.25 pixels each.

#include <gtest/gtest.h>

#include "kestrune-render/side_cursor/side_cursor_overlay.hpp"

namespace kestrune::render::side_cursor {
namespace {

using win::PixelSize;
using win::ScaleMode;

// The texture is an arbitrary non-empty id, which lets the tests check that placement hands it
// through.
win::SideCursorSlot slot(float w, float h, float hx, float hy) {
  win::SideCursorSlot s;
  s.texture = 7;
  s.width = w;
  s.height = h;
  s.hotspot_x = hx;
  s.hotspot_y = hy;
  return s;
}

TEST(SideCursorPlacement, EachScalingModePlacesThePointerOnThePicture) {
  struct Case {
    const char* what;
    ScaleMode mode;
    PixelSize video;
    PixelSize window;
    float x, y;
    win::SideCursorSlot cursor;
    // In physical pixels.
    float left, top, width, height;
  };
  // For fit with bars, 1000 × 1080 / 1920 = 562.5 is rounded to 563 rows, so the vertical scale,
  // 563 / 1080, differs slightly from the horizontal one. For the cropped original, the centre
  // (960, 540) less the crop origin (460, 40) is (500, 500), and the hotspot of 16 takes it to
  // 484. For the centred one, the bars are 180 and 320 wide, so x = 1 lands at 180 + 640 = 820.
  const Case cases[] = {
      {"fit, same size", ScaleMode::Fit, {1920, 1080}, {1920, 1080}, 0.5f, 0.5f, slot(32, 32, 0, 0), 960, 540, 32, 32},
      {"fit, half size", ScaleMode::Fit, {1920, 1080}, {960, 540}, 0.5f, 0.5f, slot(32, 32, 0, 0), 480, 270, 16, 16},
      // 1000 × 1000: the picture at (0, 219) to (1000, 782), k = 1000 / 1920.
      {"fit, with bars, hotspot", ScaleMode::Fit, {1920, 1080}, {1000, 1000}, 0.0f, 0.0f, slot(32, 32, 8, 4),
       -8 * 1000.0f / 1920, 219 - 4 * 563.0f / 1080, 32 * 1000.0f / 1920, 32 * 563.0f / 1080},
      {"stretch", ScaleMode::Stretch, {1920, 1080}, {1000, 1000}, 0.5f, 0.5f, slot(32, 32, 0, 0), 500, 500,
       32 * 1000.0f / 1920, 32 * 1000.0f / 1080},
      // Original crops (460, 40) to (1460, 1040) of the picture into the whole window.
      {"original, cropped", ScaleMode::Original, {1920, 1080}, {1000, 1000}, 0.5f, 0.5f, slot(32, 32, 16, 16), 484,
       484, 32, 32},
      {"original, centred with bars", ScaleMode::Original, {640, 360}, {1000, 1000}, 1.0f, 0.0f, slot(10, 20, 0, 0),
       820, 320, 10, 20},
      {"a hotspot past the edge goes outside the window", ScaleMode::Stretch, {100, 100}, {100, 100}, 0.0f, 0.0f,
       slot(32, 32, 30, 30), -30, -30, 32, 32},
  };
  for (const Case& c : cases) {
    const auto p = placement(c.cursor, c.video, c.window, c.mode, 1.25f, c.x, c.y);
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_EQ(p->texture, 7u) << c.what;
    // The result is in points, so it is multiplied by the scale to compare with the table's
    // pixels.
    EXPECT_NEAR(p->rect.x * 1.25f, c.left, 1e-3f) << c.what;
    EXPECT_NEAR(p->rect.y * 1.25f, c.top, 1e-3f) << c.what;
    EXPECT_NEAR(p->rect.width * 1.25f, c.width, 1e-3f) << c.what;
    EXPECT_NEAR(p->rect.height * 1.25f, c.height, 1e-3f) << c.what;
  }
}

// At 1.25 pixels per point, the centre (960, 540) becomes (768, 432) and the 32-pixel side 25.6.
TEST(SideCursorPlacement, InPointsAndWhenThereIsNone) {
  const auto p = placement(slot(32, 32, 0, 0), {1920, 1080}, {1920, 1080}, ScaleMode::Fit, 1.25f, 0.5f, 0.5f);
  ASSERT_TRUE(p.has_value());
  EXPECT_FLOAT_EQ(p->rect.x, 768.0f);
  EXPECT_FLOAT_EQ(p->rect.y, 432.0f);
  EXPECT_FLOAT_EQ(p->rect.width, 25.6f);
  EXPECT_FLOAT_EQ(p->rect.height, 25.6f);

  win::SideCursorSlot no_texture = slot(32, 32, 0, 0);
  no_texture.texture.reset();
  // Apart from the one changed value, each call repeats the successful one above, so the missing
  // texture, the zero width and the zero height are each shown to be enough for no placement.
  EXPECT_FALSE(placement(no_texture, {1920, 1080}, {1920, 1080}, ScaleMode::Fit, 1.25f, 0.5f, 0.5f));
  EXPECT_FALSE(placement(slot(32, 32, 0, 0), {0, 1080}, {1920, 1080}, ScaleMode::Fit, 1.25f, 0.5f, 0.5f));
  EXPECT_FALSE(placement(slot(32, 32, 0, 0), {1920, 0}, {1920, 1080}, ScaleMode::Fit, 1.25f, 0.5f, 0.5f));
}

TEST(SideCursorImage, PremultipliedLinearly) {
  CursorImage img;
  img.width = 4;
  img.height = 1;
  // One colour at alpha 0, 255 and 128, then white at alpha 1. At 128 the red byte is 200 × 128 /
  // 255 = 100.4, stored as 100. The white pixel must give 1, which a truncating division by 256
  // would turn into 0.
  img.rgba = {200, 100, 50, 0, 200, 100, 50, 255, 200, 100, 50, 128, 255, 255, 255, 1};
  const win::ColorImage out = premultiplied(img);
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 1u);
  const std::vector<std::uint8_t> want = {0, 0, 0, 0, 200, 100, 50, 255, 100, 50, 25, 128, 1, 1, 1, 1};
  EXPECT_EQ(out.rgba, want);
}

}  // namespace
}  // namespace kestrune::render::side_cursor

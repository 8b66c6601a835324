// The overlay drawn through the painter on a real OpenGL context on a
// private Xvfb: the panels' colours where their layout puts them, the
// message's fade, the side cursor over the picture, and the order of the
// layers where the panels meet.

#include <gtest/gtest.h>

#include <cmath>

#include "kestrune-render/chrome/paint_overlay.hpp"
#include "kestrune-render/chrome/panels.hpp"
#include "kestrune-render/side_cursor/side_cursor_overlay.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "platform/sim/clock.hpp"
#include "support/png_files.hpp"
#include "support/renderer_on_x.hpp"

namespace kestrune::render::chrome {
namespace {

using namespace std::chrono_literals;
using win::Rgb;
using win::Shot;

// Layouts are in points and screenshots in pixels. The 500-pixel window below has its centre at
// 200 points, which makes 1.25 pixels per point.
constexpr float kPpp = win::kOverlayPixelsPerPoint;

// The colour channels are already multiplied by alpha, so blending must not multiply them again.
struct Premultiplied {
  double r, g, b, a;  // 0..255
};

// Source-over of a premultiplied colour at an opacity.
Rgb over(const Premultiplied& top, double opacity, const Rgb& below) {
  // The share of the background that shows through: alpha 215 at opacity 0.5 covers 107.5 / 255,
  // leaving about 0.58.
  const double k = 1.0 - top.a * opacity / 255.0;
  return {static_cast<int>(std::lround(top.r * opacity + below.r * k)),
          static_cast<int>(std::lround(top.g * opacity + below.g * k)),
          static_cast<int>(std::lround(top.b * opacity + below.b * k))};
}

// The panels' fills as the painter receives them.
const Premultiplied kStoppedFill{44 * 230 / 255.0, 18 * 230 / 255.0, 18 * 230 / 255.0, 230};
// Given premultiplied as it stands, while the stopped fill above scales its channels by alpha 230:
// 44 becomes about 39.7.
const Premultiplied kToastFill{10, 11, 16, 215};

// Installs paint_overlay as the renderer's overlay step, fed from the fixture's own message slot
// and cursor state. A test changes that state, presents or redraws, then compares a screenshot
// with a layout it computes anew.
class OverlayOnX : public win::PresentationOnX {
 protected:
  void SetUp() override {
    PresentationOnX::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here before renderer_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(renderer_->painter.has_value());
    // The stalled flag is shared by the whole process. It is cleared before and after each test so
    // that no test inherits another's panel.
    win::set_stream_stalled(false);
    overlay_ = [this](win::Renderer& r) { paint_overlay(r, messages_, cursor_); };
  }
  void TearDown() override {
    win::set_stream_stalled(false);
    PresentationOnX::TearDown();
  }
  // As in the viewer, the window has shown a frame before it changes size.
  void resize(int w, int h) {
    renderer_->present_without_decoder();
    // The X window and the renderer are told separately and must be given the same size.
    windows_->move_resize(child_, 0, 0, w, h);
    renderer_->resize(0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  }
  float screen_w() const { return static_cast<float>(renderer_->window_size.width) / kPpp; }
  float screen_h() const { return static_cast<float>(renderer_->window_size.height) / kPpp; }
  // Runs the layout with the renderer's own overlay and current size, so the expected places
  // follow the font and the window instead of being fixed numbers. Call it after any resize.
  StoppedPanelLayout stopped_layout() {
    StoppedPanelLayout l;
    layout_stopped_panel(*renderer_->overlay, screen_w(), screen_h(), l);
    return l;
  }
  // The text must be the one being shown, as the panel's size depends on it.
  MessagePanelLayout message_layout(std::string_view text) {
    MessagePanelLayout l;
    layout_message_panel(*renderer_->overlay, screen_w(), screen_h(), text, l);
    return l;
  }
  // The pixel at a point.
  static Rgb at(const Shot& s, float x, float y) {
    // At 1.25 pixels per point, x = 10.5 gives 13.125 and so pixel 13.
    return s.at(static_cast<int>(std::floor(x * kPpp)), static_cast<int>(std::floor(y * kPpp)));
  }
  // Whether some pixel of a rectangle in points is within `tolerance` of `want`.
  static bool any_near(const Shot& s, const PointRect& r, const Rgb& want, int tolerance) {
    for (int y = static_cast<int>(r.y * kPpp); y < static_cast<int>((r.y + r.height) * kPpp); ++y) {
      for (int x = static_cast<int>(r.x * kPpp); x < static_cast<int>((r.x + r.width) * kPpp); ++x) {
        if (win::near(s.at(x, y), want, tolerance)) return true;
      }
    }
    return false;
  }

  // Declared before the message slot, which is built on a reference to it.
  platform::sim::ManualClock clock_;
  MessageSlot messages_{clock_};
  side_cursor::SideCursorState cursor_;
};

TEST_F(OverlayOnX, TheStoppedPanelShowsItsFillSignAndLabel) {
  win::set_stream_stalled(true);
  renderer_->present_without_decoder();
  const Shot s = shot();
  const StoppedPanelLayout l = stopped_layout();
  const float mid_y = l.panel.y + l.panel.height / 2;
  const Rgb fill = over(kStoppedFill, 1.0, win::kClear);
  // Half a margin in from the edge there is fill but no sign or text, so the plain blended colour
  // is expected.
  EXPECT_TRUE(win::near(at(s, l.panel.x + kStoppedMarginX / 2, mid_y), fill, 2))
      << win::text(at(s, l.panel.x + kStoppedMarginX / 2, mid_y)) << " for " << win::text(fill);
  EXPECT_TRUE(win::near(at(s, l.panel.x + l.panel.width - kStoppedMarginX / 2, mid_y), fill, 2));
  EXPECT_TRUE(win::near(at(s, l.panel.x - 4, mid_y), win::kClear, 1)) << "nothing outside the panel";
  EXPECT_TRUE(win::near(at(s, l.panel.x + 10, l.panel.y - 4), win::kClear, 1));

  // The sign's stroke and the label's glyphs, in their colours.
  const PointRect sign{l.sign_x - kSignBoxWidth / 2, l.sign_y - kSignBoxHeight / 2, kSignBoxWidth, kSignBoxHeight};
  EXPECT_TRUE(any_near(s, sign, {255, 160, 100}, 12)) << "the warning sign";
  ASSERT_FALSE(l.lines.empty());
  const PointRect label{l.lines[0].x, l.lines[0].y, l.lines[0].width, 14};
  EXPECT_TRUE(any_near(s, label, {255, 210, 200}, 12)) << "the label";
  // The two colours differ by 50 in green and 100 in blue, far more than the tolerance of 12, so a
  // match here would mean the wrong colour was used.
  EXPECT_FALSE(any_near(s, label, {255, 160, 100}, 12)) << "the label is not in the sign's colour";
}

TEST_F(OverlayOnX, TheToastSitsJustAbove28PointsFromTheBottomAndFades) {
  messages_.show_toast("Copied to the clipboard");
  renderer_->present_without_decoder();
  Shot s = shot();
  const MessagePanelLayout l = message_layout("Copied to the clipboard");
  const float bottom = screen_h() - kMessageLift;
  // Ties the layout to the lift from the bottom edge; the pixel checks below then tie the drawing
  // to the layout.
  EXPECT_FLOAT_EQ(l.panel.y + l.panel.height, bottom);
  const Rgb fill = over(kToastFill, 1.0, win::kClear);
  const float margin_x = l.panel.x + kMessageMarginX / 2;
  EXPECT_TRUE(win::near(at(s, margin_x, l.panel.y + l.panel.height / 2), fill, 2))
      << win::text(at(s, margin_x, l.panel.y + l.panel.height / 2)) << " for " << win::text(fill);
  // The samples lie 1.5 points, nearly two pixels, to either side of the edge, clear of a row that
  // may be partly covered.
  EXPECT_TRUE(win::near(at(s, l.panel.x + l.panel.width / 2, bottom - 1.5f), fill, 2)) << "the panel's last rows";
  EXPECT_TRUE(win::near(at(s, l.panel.x + l.panel.width / 2, bottom + 1.5f), win::kClear, 1)) << "below it";
  EXPECT_TRUE(any_near(s, {l.lines[0].x, l.lines[0].y, l.lines[0].width, 13}, {210, 215, 230}, 16)) << "the text";

  // 5.75 s on: half opacity over everything the panel draws.
  clock_.advance(5750ms);
  renderer_->redraw();
  s = shot();
  // A quarter second of the half-second fade is left. Opacity scales colour and alpha alike, so
  // the fill counts as 5, 5.5, 8 with alpha 107.5.
  const Rgb half = over(kToastFill, 0.5, win::kClear);
  EXPECT_TRUE(win::near(at(s, margin_x, l.panel.y + l.panel.height / 2), half, 2))
      << win::text(at(s, margin_x, l.panel.y + l.panel.height / 2)) << " for " << win::text(half);
  clock_.advance(250ms);
  renderer_->redraw();
  s = shot();
  // Looks at the whole height rather than one point, so a leftover of the text or the panel's edge
  // would be found too.
  EXPECT_EQ(win::rows_differ(s, 0, win::kSize, win::kClear, 1), std::nullopt) << "gone at six seconds";
}

TEST_F(OverlayOnX, TheSideCursorIsDrawnAtItsPlacementOverThePicture) {
  // Left half opaque green, right half white at half alpha.
  const auto png = testing::write_png({}, [](int x, int) {
    return x < 16 ? testing::Rgba{0, 255, 0, 255} : testing::Rgba{255, 255, 255, 128};
  });
  cursor_.set_image("32 32 0 0 " + testing::base64(png));
  cursor_.set_position(0.5f, 0.5f);
  ASSERT_TRUE(renderer_->present_decoded(testing::solid_picture(1920, 1080, win::kRed)));
  const Shot s = shot();
  const auto p = side_cursor::placement(*renderer_, 0.5f, 0.5f);
  ASSERT_TRUE(p.has_value());
  // 1000 / 1920 of the picture: the image 16.7 pixels wide from (500, 500.5).
  EXPECT_NEAR(p->rect.x * kPpp, 500.0f, 0.01f);
  EXPECT_NEAR(p->rect.y * kPpp, 500.5f, 0.01f);
  const int left = static_cast<int>(p->rect.x * kPpp);
  const int top = static_cast<int>(p->rect.y * kPpp);
  // Each half of the image is about 8.3 pixels wide on screen, so 3 pixels in is green and 14 is
  // white. Offsets of -3 and 20 fall outside the 16.7 pixels.
  EXPECT_TRUE(win::near(s.at(left + 3, top + 8), {0, 255, 0}, 8)) << win::text(s.at(left + 3, top + 8));
  // White at alpha 128 over red leaves red at 255 and lifts green and blue to 128.
  EXPECT_TRUE(win::near(s.at(left + 14, top + 8), {255, 128, 128}, 8)) << win::text(s.at(left + 14, top + 8));
  EXPECT_TRUE(win::near(s.at(left - 3, top + 8), win::kRed, 8)) << "the picture beside it";
  EXPECT_TRUE(win::near(s.at(left + 20, top + 8), win::kRed, 8));
  EXPECT_TRUE(win::near(s.at(left + 3, top + 20), win::kRed, 8));

  // Hidden: the picture alone.
  cursor_.hide();
  // A redraw without a new picture must still paint the last one where the cursor was.
  renderer_->redraw();
  EXPECT_TRUE(win::near(shot().at(left + 3, top + 8), win::kRed, 8));
}

TEST_F(OverlayOnX, InA500PixelWindowTheLabelWrapsWithin320PointsAndThePanelStaysCentred) {
  // 500 pixels are 400 points, hence the centre at 200 below.
  resize(500, 500);
  win::set_stream_stalled(true);
  renderer_->present_without_decoder();
  const Shot s = shot(500, 500);
  const StoppedPanelLayout l = stopped_layout();
  // Fatal on purpose, since the second line is read further down.
  ASSERT_GE(l.lines.size(), 2u) << "the label wraps";
  for (const TextLine& line : l.lines) EXPECT_LE(line.width, kStoppedContentWidth) << line.text;
  // The panel may be no wider than the widest line allowed plus a margin on each side.
  EXPECT_LE(l.panel.width, kStoppedContentWidth + 2 * kStoppedMarginX);
  EXPECT_NEAR(l.panel.x + l.panel.width / 2, 200.0f, 1.0f);
  EXPECT_NEAR(l.panel.y + l.panel.height / 2, 200.0f, 1.0f);

  const float mid_y = l.panel.y + l.panel.height / 2;
  const Rgb fill = over(kStoppedFill, 1.0, win::kClear);
  EXPECT_TRUE(win::near(at(s, l.panel.x + kStoppedMarginX / 2, mid_y), fill, 2));
  EXPECT_TRUE(win::near(at(s, l.panel.x + l.panel.width - kStoppedMarginX / 2, mid_y), fill, 2));
  EXPECT_TRUE(win::near(at(s, l.panel.x - 3, mid_y), win::kClear, 1));
  EXPECT_TRUE(win::near(at(s, l.panel.x + l.panel.width + 3, mid_y), win::kClear, 1));
  // Both lines drawn: glyphs on the second line too.
  const TextLine& second = l.lines[1];
  EXPECT_TRUE(any_near(s, {second.x, second.y, second.width, 14}, {255, 210, 200}, 12));
}

TEST_F(OverlayOnX, WithTheStoppedPanelAndAToastTheToastLiesAboveWhereTheyMeet) {
  // Only 160 points high, so the centred panel reaches down into the toast.
  resize(500, 200);
  win::set_stream_stalled(true);
  messages_.show_toast("Saved");
  renderer_->present_without_decoder();
  const Shot s = shot(500, 200);
  const StoppedPanelLayout stopped = stopped_layout();
  const MessagePanelLayout toast = message_layout("Saved");
  // In the toast's left margin and the stopped panel's bottom margin: on
  // both fills, away from every text and rounded corner.
  const float x = toast.panel.x + kMessageMarginX / 2;
  const float y = stopped.panel.y + stopped.panel.height - kStoppedMarginY / 2;
  // These checks prove that the sample point really lies in the overlap, at least 8 points from
  // the toast's top and bottom. Without them a change of layout could leave the colour test
  // looking at a single panel.
  ASSERT_GT(y, toast.panel.y + 8);
  ASSERT_LT(y, toast.panel.y + toast.panel.height - 8);
  ASSERT_GT(x, stopped.panel.x + kStoppedMarginX);

  // Both stacking orders are computed, and they must differ by more than 4. With the tolerance of
  // 2 used below, a pixel cannot then pass for the wrong order.
  const Rgb toast_on_top = over(kToastFill, 1.0, over(kStoppedFill, 1.0, win::kClear));
  const Rgb stopped_on_top = over(kStoppedFill, 1.0, over(kToastFill, 1.0, win::kClear));
  ASSERT_FALSE(win::near(toast_on_top, stopped_on_top, 4));
  EXPECT_TRUE(win::near(at(s, x, y), toast_on_top, 2))
      << win::text(at(s, x, y)) << " for " << win::text(toast_on_top);
  // Both shown: the stopped panel beside the toast, the toast below the stopped panel.
  EXPECT_TRUE(win::near(at(s, stopped.panel.x + kStoppedMarginX / 2, y), over(kStoppedFill, 1.0, win::kClear), 2));
  EXPECT_TRUE(win::near(at(s, x, toast.panel.y + toast.panel.height - 2), over(kToastFill, 1.0, win::kClear), 2));

  // The order holds whichever appeared first.
  win::set_stream_stalled(false);
  renderer_->redraw();
  win::set_stream_stalled(true);
  renderer_->redraw();
  EXPECT_TRUE(win::near(at(shot(500, 200), x, y), toast_on_top, 2));
}

}  // namespace
}  // namespace kestrune::render::chrome

// Presentation on a real OpenGL context (Mesa) in a child of a test parent
// window on a private Xvfb: what the window shows is read back from the
// server and compared pixel by pixel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrune-render/win/overlay_painter.hpp"
#include "support/pictures.hpp"
#include "support/renderer_on_x.hpp"

namespace kestrune::render::win {
namespace {

using platform::PixelFormat;

// Rows 0 to height / 2 - 1 are red and the rest blue: at height 1080, rows 0 to 539 are red and
// 540 to 1079 blue. The two halves let a test tell an upside-down picture from an upright one as
// well as measure where it was placed.
platform::DecodedPicture red_over_blue(int width, int height, PixelFormat format = PixelFormat::Yuv420p) {
  return testing::make_picture(format, width, height, [height](int, int y) { return y < height / 2 ? kRed : kBlue; });
}

// A 1920x1080 picture in a window 1000 wide scales to 1000 x 562.5, which leaves about 219 rows of
// bar above and below.
TEST_F(PresentationOnX, ClearColourBeforeTheFirstPictureThenAFittedPictureWithBars) {
  renderer_->present_without_decoder();
  Shot before = shot();
  // rows_differ gives nullopt when the rows match within the tolerance in its last argument. The
  // end row is excluded: below, row 219 ends the black range and starts the red one.
  EXPECT_EQ(rows_differ(before, 0, kSize, kClear, 1), std::nullopt);

  ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
  // One line only, so presenting without a decoder has reported no dimensions of its own.
  EXPECT_EQ(status_, std::vector<std::string>{"vidsink-dims 1920x1080"});
  Shot s = shot();
  // Destination (0, 219, 1000, 782); the picture's middle lands on row 500.
  EXPECT_EQ(rows_differ(s, 0, 219, kBlack, 0), std::nullopt);
  // Rows 498 to 502 are left out because scaling and the halved chroma rows of Yuv420p mix red and
  // blue around the seam. The colours get a tolerance of 8 for the conversion from YUV, while the
  // bars must be exactly black.
  EXPECT_EQ(rows_differ(s, 219, 498, kRed, 8), std::nullopt);
  EXPECT_EQ(rows_differ(s, 503, 782, kBlue, 8), std::nullopt);
  EXPECT_EQ(rows_differ(s, 782, kSize, kBlack, 0), std::nullopt);
  EXPECT_TRUE(diag_.empty());
}

// The picture is presented once and then only redrawn, so this also checks that the renderer keeps
// the last picture and lays it out again under the mode in force at the redraw.
TEST_F(PresentationOnX, StretchThenAnyOtherWordFitsAgain) {
  ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
  set_scale_mode(scale_mode_for_word("stretch"));
  renderer_->redraw();
  Shot filled = shot();
  EXPECT_EQ(rows_differ(filled, 0, 497, kRed, 8), std::nullopt);
  EXPECT_EQ(rows_differ(filled, 503, kSize, kBlue, 8), std::nullopt);

  // The word "fill" is no synonym for stretch: the bars have to come back at the same rows as in
  // the fitted case.
  set_scale_mode(scale_mode_for_word("fill"));
  renderer_->redraw();
  Shot fitted = shot();
  EXPECT_EQ(rows_differ(fitted, 0, 219, kBlack, 0), std::nullopt);
  EXPECT_EQ(rows_differ(fitted, 782, kSize, kBlack, 0), std::nullopt);
  EXPECT_EQ(rows_differ(fitted, 219, 498, kRed, 8), std::nullopt);
}

// The picture is centred and cropped: (1920 - 1000) / 2 = 460 columns are cut on the left, so
// picture column 960 lands on 960 - 460 = 500.
TEST_F(PresentationOnX, OriginalShowsTheCentreOnePixelPerPixel) {
  set_scale_mode(ScaleMode::Original);
  // Columns 460 to 1459 of the picture are shown; a step at picture column
  // 960 must land on window column 500 with no blur beside it.
  auto pic = testing::make_picture(PixelFormat::Yuv420p, 1920, 1080,
                                   [](int x, int) { return x < 960 ? Rgb{255, 255, 255} : kBlack; });
  ASSERT_TRUE(renderer_->present_decoded(pic));
  Shot s = shot();
  // Columns 499 and 500 sit directly on either side of the step. A shift of half a pixel would
  // blend them to a grey far outside the tolerance of 3.
  EXPECT_TRUE(near(s.at(0, 500), {255, 255, 255}, 3)) << text(s.at(0, 500));
  EXPECT_TRUE(near(s.at(499, 0), {255, 255, 255}, 3)) << text(s.at(499, 0));
  EXPECT_TRUE(near(s.at(500, 999), kBlack, 3)) << text(s.at(500, 999));
  EXPECT_TRUE(near(s.at(999, 500), kBlack, 3)) << text(s.at(999, 500));
}

// Four formats in two ranges with three colours make 24 pictures. Grey carries no chroma and would
// look right even with the two chroma planes swapped; the other two colours catch that.
TEST_F(PresentationOnX, EveryPictureFormatConvertsToTheSameColours) {
  set_scale_mode(ScaleMode::Stretch);
  const Rgb colours[] = {{200, 100, 50}, {20, 180, 240}, {128, 128, 128}};
  struct Case {
    PixelFormat format;
    bool full_range;
  };
  // Every format and range has a program of its own.
  const Case cases[] = {{PixelFormat::Yuv420p, false}, {PixelFormat::Nv12, false}, {PixelFormat::Yuv420p10, false},
                        {PixelFormat::P010, false},    {PixelFormat::Yuv420p, true}, {PixelFormat::Nv12, true},
                        {PixelFormat::Yuv420p10, true}, {PixelFormat::P010, true}};
  for (const Case& c : cases) {
    for (const Rgb& colour : colours) {
      // A single colour over the whole picture takes scaling and chroma filtering out of the
      // result, so one pixel in the middle is enough and the tolerance can stay at 3.
      auto pic = testing::make_picture(c.format, 320, 180, [&](int, int) { return colour; }, c.full_range);
      ASSERT_TRUE(renderer_->present_decoded(pic)) << platform::pixel_format_name(c.format);
      Shot s = shot();
      EXPECT_TRUE(near(s.at(500, 500), colour, 3))
          << platform::pixel_format_name(c.format) << (c.full_range ? " full" : " limited") << ": "
          << text(s.at(500, 500)) << " for " << text(colour);
    }
  }
}

// Three pictures are presented but only two lines are expected, because the second green one has
// the size already set up. Both sizes are 16:9, so the green picture covers the same rows as the
// old one, and anything left of the old one would show as red or blue.
TEST_F(PresentationOnX, ASizeChangeWritesDimsOnceAndShowsOnlyTheNewPicture) {
  ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
  const auto green = testing::solid_picture(640, 360, {0, 255, 0});
  ASSERT_TRUE(renderer_->present_decoded(green));
  ASSERT_TRUE(renderer_->present_decoded(green));
  EXPECT_EQ(status_, (std::vector<std::string>{"vidsink-dims 1920x1080", "vidsink-dims 640x360"}));
  renderer_->redraw();
  Shot s = shot();
  // The range stays just inside the destination's edges at 219 and 782, so rounding at the border
  // plays no part.
  EXPECT_EQ(rows_differ(s, 220, 780, {0, 255, 0}, 8), std::nullopt);
}

// The width is taken from the device's own limit, so the test holds whatever that limit is; a
// limit of 16384 would give 16400x16.
TEST_F(PresentationOnX, APictureLargerThanTheDeviceAllowsIsDroppedWithItsLine) {
  // Puts the clear colour in the window first, so that the last check has known contents to
  // compare with.
  renderer_->present_without_decoder();
  const int too_wide = static_cast<int>(renderer_->device->max_texture_size()) + 16;
  const auto pic = testing::solid_picture(too_wide, 16, kRed);
  EXPECT_FALSE(renderer_->present_decoded(pic));
  // The second try must fail like the first and write both of its lines again: a refused size does
  // not count as one already set up.
  EXPECT_FALSE(renderer_->present_decoded(pic));
  EXPECT_EQ(status_, std::vector<std::string>(2, "vidsink-dims " + std::to_string(too_wide) + "x16"));
  ASSERT_EQ(diag_.size(), 2u);
  // rfind with position 0 only tests the start of the text, which leaves the reason after the
  // prefix open.
  EXPECT_EQ(diag_[0].rfind("kestrune-render(win): present init failed: ", 0), 0u) << diag_[0];
  Shot s = shot();
  EXPECT_EQ(rows_differ(s, 0, kSize, kClear, 1), std::nullopt) << "the window keeps what it showed";
}

// The window is resized on the server first and the renderer told afterwards. The second picture
// has another colour, so pixels left from before the resize would fail the check.
TEST_F(PresentationOnX, ResizedChildIsFilledAtItsNewSize) {
  set_scale_mode(ScaleMode::Stretch);
  ASSERT_TRUE(renderer_->present_decoded(testing::solid_picture(320, 180, kRed)));
  windows_->move_resize(child_, 0, 0, 600, 400);
  renderer_->resize(0, 0, 600, 400);
  EXPECT_EQ(renderer_->window_size, (PixelSize{600, 400}));
  ASSERT_TRUE(renderer_->present_decoded(testing::solid_picture(320, 180, kBlue)));
  Shot s = shot(600, 400);
  EXPECT_EQ(rows_differ(s, 0, 400, kBlue, 8), std::nullopt);
}

// Each renderer starts on the window's size of the moment and is resized
// before it presents anything; the last one is resized after a picture too.
TEST_F(PresentationOnX, AResizeBeforeTheFirstPresentIsFilledAtTheNewSize) {
  set_scale_mode(ScaleMode::Stretch);
  const std::pair<int, int> sizes[] = {{600, 400}, {900, 1000}, {1000, 300}, {1000, 1000}};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const auto [w, h] = sizes[i];
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // In the last round the renderer has a picture up before it goes from 1000x300 to 1000x1000.
    // In the earlier rounds the resize is the first thing that happens to it.
    if (i + 1 == std::size(sizes)) {
      ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
    }
    windows_->move_resize(child_, 0, 0, w, h);
    renderer_->resize(0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    renderer_->present_without_decoder();
    EXPECT_EQ(rows_differ(shot(w, h), 0, h, kClear, 1), std::nullopt) << size;
    ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
    Shot s = shot(w, h);
    // Three rows on each side of the seam are left out. At h = 300, red is checked in rows 0 to
    // 146 and blue in rows 153 to 299.
    EXPECT_EQ(rows_differ(s, 0, h / 2 - 3, kRed, 8), std::nullopt) << size;
    EXPECT_EQ(rows_differ(s, h / 2 + 3, h, kBlue, 8), std::nullopt) << size;
    // The old renderer is destroyed before the next one is created, so two never exist on the same
    // child window. The new one gets the present size and meets the next entry of the table as its
    // first resize.
    renderer_.reset();
    auto made = Renderer::create(env_, child_, parent_, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                 VideoCodec::H264);
    ASSERT_TRUE(made.ok());
    renderer_ = std::move(*made);
  }
}

// A bad handle is reported by create as an error value, whereas losing the window later must
// neither fail a present nor count as a lost device.
TEST_F(PresentationOnX, AHandleThatIsNoWindowIsAnErrorAndAGoneWindowIsSurvived) {
  auto bogus = Renderer::create(env_, 0x7FFFFF, parent_, 100, 100, VideoCodec::H264);
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error().code, platform::kGpuInvalidArgCode) << bogus.error().to_string();

  ASSERT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
  // The parent goes, and the child with it: drawing goes on without effect.
  windows_->destroy(parent_);
  renderer_->redraw();
  renderer_->present_without_decoder();
  EXPECT_TRUE(renderer_->present_decoded(red_over_blue(1920, 1080)));
  renderer_->resize(0, 0, 500, 500);
  // Comes after all the drawing on the gone window and before the lost check, so that the check
  // covers everything issued above.
  renderer_->device->finish();
  EXPECT_FALSE(renderer_->is_device_lost());
}

// The painter on the same window.

OverlayMesh quad(TextureId texture, float x0, float y0, float x1, float y1, std::uint8_t level) {
  OverlayMesh m;
  m.texture = texture;
  auto v = [&](float x, float y, float u, float t) { return OverlayVertex{{x, y}, {u, t}, {level, level, level, level}}; };
  m.vertices = {v(x0, y0, 0, 0), v(x1, y0, 1, 0), v(x0, y1, 0, 1), v(x1, y1, 1, 1)};
  m.indices = {0, 1, 2, 2, 1, 3};
  return m;
}

// Adds two textures of one texel each to the renderer's own painter, so the texture coordinates of
// a quad do not affect its colour.
class PainterOnX : public PresentationOnX {
 protected:
  void SetUp() override {
    PresentationOnX::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this line
    // the code below would go on to use a renderer that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(renderer_->painter.has_value()) << "the painter builds on Mesa";
    TexturesDelta d;
    d.set.push_back({kWhite, {ColorImage{1, 1, {255, 255, 255, 255}}, std::nullopt}});
    d.set.push_back({kHalfCoverage, {FontImage{1, 1, {0.5f}}, std::nullopt}});
    ASSERT_TRUE(painter().update_textures(device(), d).ok());
  }
  OverlayPainter& painter() { return *renderer_->painter; }
  platform::GpuDevice& device() { return *renderer_->device; }
  // Black, then the primitives at one pixel per point, then presented.
  void paint_over_black(const std::vector<ClippedPrimitive>& prims, std::uint32_t width = kSize) {
    device().clear(*renderer_->back_buffer_view, {0, 0, 0, 1});
    ASSERT_TRUE(painter().paint(device(), *renderer_->back_buffer_view, width, kSize, 1.0f, prims).ok());
    ASSERT_TRUE(renderer_->swap_chain->present().ok());
  }
  static constexpr TextureId kWhite = 1;
  static constexpr TextureId kHalfCoverage = 2;
  static constexpr ClipRect kAll{0, 0, kSize, kSize};
};

// Premultiplied blending gives 128 + 0 * (1 - 128/255) = 128. Multiplying the colour by alpha once
// more would give about 64. Pixels 99 and 300 lie just outside the quad, which covers 100 to 299.
TEST_F(PainterOnX, HalfPremultipliedWhiteOverBlackReads128) {
  paint_over_black({{kAll, quad(kWhite, 100, 100, 300, 300, 128)}});
  Shot s = shot();
  EXPECT_TRUE(near(s.at(200, 200), {128, 128, 128}, 1)) << text(s.at(200, 200));
  EXPECT_TRUE(near(s.at(100, 100), {128, 128, 128}, 1)) << text(s.at(100, 100)) << ": the quad's top-left pixel";
  EXPECT_EQ(s.at(99, 200).r, 0);
  EXPECT_EQ(s.at(300, 200).r, 0);
}

// Coverage is not applied linearly: 0.5 * 255 would read about 128, well away from the 174
// expected here.
TEST_F(PainterOnX, FontCoverageOfOneHalfReads174) {
  paint_over_black({{kAll, quad(kHalfCoverage, 0, 0, 50, 50, 255)}});
  Shot s = shot(64, 64);
  EXPECT_TRUE(near(s.at(25, 25), {174, 174, 174}, 1)) << text(s.at(25, 25));
}

TEST_F(PainterOnX, ClipRectanglesCutInWindowPixelsFromTheTopLeft) {
  // A clip wholly outside the window draws nothing; a clip of the top-left
  // 100 × 50 pixels shows only there (the scissor's rows are not flipped).
  paint_over_black({{{2000, 2000, 3000, 3000}, quad(kWhite, 0, 0, kSize, kSize, 255)},
                    {{0, 0, 100, 50}, quad(kWhite, 0, 0, kSize, kSize, 255)}});
  Shot s = shot();
  EXPECT_EQ(s.at(50, 25).r, 255);
  EXPECT_EQ(s.at(99, 49).r, 255);
  EXPECT_EQ(s.at(100, 25).r, 0);
  EXPECT_EQ(s.at(50, 50).r, 0);
  // With flipped scissor rows the clip would appear in rows 950 to 999, which this range includes.
  EXPECT_EQ(rows_differ(s, 50, kSize, kBlack, 0), std::nullopt);
}

// SetUp registers only textures 1 and 2, so 99 is unknown. Its mesh comes first to show that
// skipping it does not end the pass.
TEST_F(PainterOnX, AMeshOfAnUnknownTextureIsSkippedAndTheRestDrawn) {
  paint_over_black({{kAll, quad(99, 0, 0, 500, 500, 255)}, {kAll, quad(kWhite, 500, 0, 1000, 500, 255)}});
  Shot s = shot();
  EXPECT_EQ(s.at(250, 250).r, 0);
  EXPECT_EQ(s.at(750, 250).r, 255);
}

// A width of zero is a success without work. The vertex buffer is still null at the end, so
// neither this call nor the empty pass before it has created one.
TEST_F(PainterOnX, AWindowOfNoWidthDrawsNothing) {
  paint_over_black({});
  const auto before = device().counters();
  const std::vector<ClippedPrimitive> all = {{kAll, quad(kWhite, 0, 0, kSize, kSize, 255)}};
  EXPECT_TRUE(painter().paint(device(), *renderer_->back_buffer_view, 0, kSize, 1.0f, all).ok());
  ASSERT_TRUE(renderer_->swap_chain->present().ok());
  EXPECT_EQ(device().counters().buffers_created, before.buffers_created);
  EXPECT_EQ(painter().vertex_buffer(), nullptr);
}

// Capacities round up: 1500 vertices to 2048 and 3000 indices to 4096. At 20 bytes a vertex and 4
// an index that makes 40960 and 16384 bytes. The zeroed vertices all coincide, so nothing becomes
// visible.
TEST_F(PainterOnX, BuffersGrowToPowersOfTwoAndSteadyPassesAllocateNothing) {
  OverlayMesh big;
  big.texture = kWhite;
  big.vertices.assign(1500, OverlayVertex{{0, 0}, {0, 0}, {0, 0, 0, 0}});
  big.indices.assign(3000, 0);
  paint_over_black({{kAll, big}});
  EXPECT_EQ(painter().vertex_capacity(), 2048u);
  EXPECT_EQ(painter().index_capacity(), 4096u);
  EXPECT_EQ(painter().vertex_buffer()->byte_width(), 40960u);
  EXPECT_EQ(painter().index_buffer()->byte_width(), 16384u);

  const auto* vb = painter().vertex_buffer();
  const auto* ib = painter().index_buffer();
  const auto after_first = device().counters();
  OverlayMesh small;
  small.texture = kWhite;
  small.vertices.assign(10, OverlayVertex{{0, 0}, {0, 0}, {0, 0, 0, 0}});
  small.indices.assign(12, 0);
  // Together 14 vertices and 18 indices, far below the capacities, so the larger buffers must be
  // kept and not shrunk.
  const std::vector<ClippedPrimitive> steady = {{kAll, small}, {kAll, quad(kWhite, 10, 10, 20, 20, 255)}};
  for (int pass = 0; pass < 20; ++pass) {
    ASSERT_TRUE(painter().update_textures(device(), {}).ok());
    paint_over_black(steady);
  }
  // Equal pointers show that the buffers were not replaced; the counters also catch any that were
  // created and dropped during a pass.
  EXPECT_EQ(painter().vertex_buffer(), vb);
  EXPECT_EQ(painter().index_buffer(), ib);
  EXPECT_EQ(device().counters().buffers_created, after_first.buffers_created);
  EXPECT_EQ(device().counters().textures_created, after_first.textures_created);
}

// The callback has to run after the video is drawn and before the present. Half white over red
// gives 128 + 255 * (1 - 128/255) = 255 in red and 128 in green and blue.
TEST_F(PainterOnX, TheOverlayStepPaintsOverTheVideo) {
  set_scale_mode(ScaleMode::Stretch);
  const std::vector<ClippedPrimitive> veil = {{kAll, quad(kWhite, 0, 0, 400, 400, 128)}};
  overlay_ = [&](Renderer& r) {
    ASSERT_TRUE(r.painter->paint(*r.device, *r.back_buffer_view, r.window_size.width, r.window_size.height,
                                 r.overlay->pixels_per_point, veil)
                    .ok());
  };
  ASSERT_TRUE(renderer_->present_decoded(testing::solid_picture(320, 180, kRed)));
  Shot s = shot();
  // 400 points at 1.25 pixels per point: 500 pixels of 50 % white over red.
  EXPECT_TRUE(near(s.at(250, 250), {255, 128, 128}, 3)) << text(s.at(250, 250));
  EXPECT_TRUE(near(s.at(499, 499), {255, 128, 128}, 3)) << text(s.at(499, 499));
  EXPECT_TRUE(near(s.at(750, 750), kRed, 8)) << text(s.at(750, 750));
}

}  // namespace
}  // namespace kestrune::render::win

// The overlay step on the simulated GPU: when a pass runs at all, what it
// uploads, and how the side cursor's texture follows the shared image.

#include <gtest/gtest.h>

#include <chrono>

#include "kestrune-render/chrome/paint_overlay.hpp"
#include "kestrune-render/side_cursor/side_cursor_overlay.hpp"
#include "kestrune-render/win/process_state.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/present.hpp"
#include "support/png_files.hpp"

namespace kestrune::render::chrome {
namespace {

using namespace std::chrono_literals;
using platform::sim::GpuCall;
using platform::sim::SimGpu;

// A square image of one colour, in the text form that set_image takes: the sizes first, then the
// PNG in base64.
std::string cursor_payload(std::uint32_t side, testing::Rgba colour) {
  const auto png = testing::write_png({.width = side, .height = side}, [&](int, int) { return colour; });
  return std::to_string(side) + " " + std::to_string(side) + " 0 0 " + testing::base64(png);
}

// Holds what one overlay step needs. The GPU and the clock come before the members that refer to
// them, and the renderer is last so that it is destroyed first.
struct Rig {
  SimGpu gpu;
  platform::sim::ManualClock clock;
  MessageSlot messages{clock};
  side_cursor::SideCursorState cursor;
  win::RendererEnv env{gpu, clock, {}};
  std::unique_ptr<win::Renderer> renderer;

  Rig() {
    // The stalled flag belongs to the whole process, so it is cleared at both ends of a rig's
    // life.
    win::set_stream_stalled(false);
    renderer = make();
  }
  ~Rig() { win::set_stream_stalled(false); }
  // May be called again to replace the renderer while messages and cursor live on. A failure is
  // reported without stopping the test, and the caller gets null.
  std::unique_ptr<win::Renderer> make(std::uint32_t w = 1000, std::uint32_t h = 800) {
    auto r = win::Renderer::create(env, 0x400001, 0x400000, w, h, win::VideoCodec::H264);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return nullptr;
    (*r)->video_size = {1920, 1080};
    return std::move(*r);
  }
  void step() { paint_overlay(*renderer, messages, cursor); }
  std::uint64_t passes() const { return renderer->overlay->passes(); }
};

TEST(PaintOverlay, NoPassWhileNothingIsShown) {
  Rig rig;
  // Creating the renderer makes GPU calls of its own; dropping them lets the test demand that the
  // steps make none.
  rig.gpu.clear_events();
  for (int i = 0; i < 3; ++i) rig.step();
  EXPECT_EQ(rig.passes(), 0u);
  EXPECT_TRUE(rig.gpu.events().empty());

  // A position without any image yet: still nothing over the video.
  rig.cursor.set_position(0.5f, 0.5f);
  rig.step();
  EXPECT_EQ(rig.passes(), 0u);

  // An expired toast is emptied by the step and draws nothing.
  rig.messages.show_toast("Saved");
  rig.clock.advance(6s);
  rig.step();
  EXPECT_FALSE(rig.messages.showing());
  EXPECT_EQ(rig.passes(), 0u);
  EXPECT_EQ(rig.gpu.count(GpuCall::DrawIndexed), 0u);
}

TEST(PaintOverlay, WithoutAPainterNothingIsDrawnAndMessagesStillExpire) {
  Rig rig;
  // The refusal must be scripted before the second make, because the rig's constructor has already
  // built a renderer with a painter.
  rig.gpu.fail(GpuCall::CreateProgram, {0x887A0001, "scripted refusal"});
  rig.renderer = rig.make();
  ASSERT_FALSE(rig.renderer->painter.has_value());
  rig.messages.show_toast("Saved");
  // With a toast and the stopped panel both due, only the absent painter can explain that nothing
  // is drawn.
  win::set_stream_stalled(true);
  rig.gpu.clear_events();
  rig.step();
  EXPECT_EQ(rig.passes(), 0u);
  EXPECT_EQ(rig.gpu.count(GpuCall::DrawIndexed), 0u);
  rig.clock.advance(6s);
  rig.step();
  EXPECT_FALSE(rig.messages.showing());
}

TEST(PaintOverlay, TheStoppedPanelDrawsAndASteadyOverlayMakesNothingNew) {
  Rig rig;
  win::set_stream_stalled(true);
  rig.messages.set_banner("Host is on battery");
  rig.step();
  EXPECT_EQ(rig.passes(), 1u);
  ASSERT_NE(rig.renderer->painter->texture(win::kFontAtlasTexture), nullptr);
  const auto first = rig.gpu.count(GpuCall::DrawIndexed);
  EXPECT_GT(first, 0u);

  // Taken after the first step, which may create the font atlas and buffers; the ten steps after
  // it must reuse them.
  const auto made = rig.renderer->device->counters();
  for (int i = 0; i < 10; ++i) rig.step();
  EXPECT_EQ(rig.passes(), 11u);
  // One step plus ten more, each with the same number of draws: first * 11.
  EXPECT_EQ(rig.gpu.count(GpuCall::DrawIndexed), first * 11);
  EXPECT_EQ(rig.renderer->device->counters().buffers_created, made.buffers_created);
  EXPECT_EQ(rig.renderer->device->counters().textures_created, made.textures_created);
}

TEST(PaintOverlay, TheSideCursorTextureFollowsTheSharedImage) {
  Rig rig;
  rig.cursor.set_image(cursor_payload(32, {0, 255, 0, 255}));
  rig.cursor.set_position(0.5f, 0.5f);
  rig.step();
  EXPECT_EQ(rig.passes(), 1u);
  const win::SideCursorSlot& slot = rig.renderer->side_cursor;
  ASSERT_TRUE(slot.texture.has_value());
  // The first set_image is generation 1; the slot remembers the one it last uploaded.
  EXPECT_EQ(slot.seen_generation, 1u);
  EXPECT_EQ(slot.width, 32.0f);
  const platform::GpuTexture* tex = rig.renderer->painter->texture(*slot.texture);
  ASSERT_NE(tex, nullptr);
  EXPECT_EQ(tex->desc().width, 32u);

  // Nothing changes: no upload.
  const auto textures = rig.renderer->device->counters().textures_created;
  rig.step();
  EXPECT_EQ(rig.renderer->device->counters().textures_created, textures);

  // A new image: a new texture at once, the old one freed one pass later.
  const win::TextureId old = *slot.texture;
  rig.cursor.set_image(cursor_payload(16, {255, 0, 0, 255}));
  rig.step();
  ASSERT_NE(*slot.texture, old);
  EXPECT_EQ(rig.renderer->painter->texture(*slot.texture)->desc().width, 16u);
  EXPECT_NE(rig.renderer->painter->texture(old), nullptr);
  rig.step();
  EXPECT_EQ(rig.renderer->painter->texture(old), nullptr);

  // Hidden: no pass, the texture kept; shown again at once.
  rig.cursor.hide();
  const auto before = rig.passes();
  rig.step();
  // Hiding stops the pass but keeps the image, so a new position alone brings the cursor back.
  EXPECT_EQ(rig.passes(), before);
  rig.cursor.set_position(0.1f, 0.9f);
  rig.step();
  EXPECT_EQ(rig.passes(), before + 1);

  // A rebuilt renderer starts from generation 0 and uploads the image again.
  rig.renderer = rig.make();
  EXPECT_EQ(rig.renderer->side_cursor.seen_generation, 0u);
  rig.step();
  ASSERT_TRUE(rig.renderer->side_cursor.texture.has_value());
  // The count belongs to the cursor state, which outlives the renderer: two images were set, so
  // the new renderer goes from 0 straight to 2.
  EXPECT_EQ(rig.renderer->side_cursor.seen_generation, 2u);
  EXPECT_EQ(rig.renderer->painter->texture(*rig.renderer->side_cursor.texture)->desc().width, 16u);
}

TEST(PaintOverlay, NoPictureYetMeansNoSideCursor) {
  Rig rig;
  // Without a picture size the cursor has no place to be drawn.
  rig.renderer->video_size = {0, 0};
  rig.cursor.set_image(cursor_payload(8, {0, 0, 255, 255}));
  rig.cursor.set_position(0.5f, 0.5f);
  rig.step();
  EXPECT_EQ(rig.passes(), 0u);
  EXPECT_TRUE(rig.renderer->side_cursor.texture.has_value()) << "the texture is kept current all the same";
}

// Extreme input only has to get through: a window of one pixel, a word of 2000 letters and the
// cursor in the far corner. Each step must still run its pass; the pixels are not checked.
TEST(PaintOverlay, EverythingAtOnceInAOnePixelWindow) {
  Rig rig;
  rig.renderer = rig.make(1, 1);
  win::set_stream_stalled(true);
  rig.messages.set_banner(std::string(2000, 'w') + " and a very long banner in words that cannot fit");
  rig.cursor.set_image(cursor_payload(256, {9, 9, 9, 9}));
  rig.cursor.set_position(1.0f, 1.0f);
  for (int i = 0; i < 3; ++i) rig.step();
  EXPECT_EQ(rig.passes(), 3u);
}

}  // namespace
}  // namespace kestrune::render::chrome

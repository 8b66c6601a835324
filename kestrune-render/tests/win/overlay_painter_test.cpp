// The overlay painter against the simulated GPU: what it creates, binds and
// draws, the texture table under deltas, and the growth of its buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kestrune-render/win/overlay_painter.hpp"
#include "platform/sim/present.hpp"

namespace kestrune::render::win {
namespace {

using platform::BufferBinding;
using platform::GpuError;
using platform::PixelRect;
using platform::sim::GpuCall;
using platform::sim::GpuEvent;
using platform::sim::SimGpu;

const GpuError kRefused{0x887A0001, "scripted refusal"};

ColorImage color_image(std::size_t w, std::size_t h, std::uint8_t fill = 0xFF) {
  return {w, h, std::vector<std::uint8_t>(w * h * 4, fill)};
}

OverlayMesh quad(TextureId texture, float x0, float y0, float x1, float y1) {
  OverlayMesh m;
  m.texture = texture;
  const std::uint8_t white[4] = {255, 255, 255, 255};
  auto v = [&](float x, float y, float u, float t) {
    OverlayVertex out{{x, y}, {u, t}, {white[0], white[1], white[2], white[3]}};
    return out;
  };
  m.vertices = {v(x0, y0, 0, 0), v(x1, y0, 1, 0), v(x0, y1, 0, 1), v(x1, y1, 1, 1)};
  m.indices = {0, 1, 2, 2, 1, 3};
  return m;
}

OverlayMesh sized_mesh(TextureId texture, std::size_t vertices, std::size_t indices) {
  OverlayMesh m;
  m.texture = texture;
  m.vertices.resize(vertices, OverlayVertex{{0, 0}, {0, 0}, {0, 0, 0, 0}});
  m.indices.resize(indices, 0);
  return m;
}

ClippedPrimitive prim(OverlayMesh mesh, ClipRect clip = {0, 0, 10000, 10000}) {
  return {clip, std::move(mesh)};
}

struct PainterRig {
  SimGpu gpu;
  std::unique_ptr<platform::GpuDevice> device;
  std::unique_ptr<platform::GpuSwapChain> chain;
  std::unique_ptr<platform::GpuRenderTargetView> view;
  std::optional<OverlayPainter> painter;

  PainterRig() {
    device = std::move(*gpu.create_device(1));
    chain = std::move(*device->create_swap_chain(1, 1000, 800));
    view = std::move(*device->create_render_target_view(**chain->back_buffer()));
    painter.emplace(std::move(*OverlayPainter::create(*device)));
    gpu.clear_events();
  }
  Result<void, GpuError> paint(const std::vector<ClippedPrimitive>& prims, std::uint32_t w = 1000,
                               std::uint32_t h = 800, float ppp = 1.25f) {
    return painter->paint(*device, *view, w, h, ppp, prims);
  }
  Result<void, GpuError> upload(TextureId id, OverlayImage image) {
    TexturesDelta d;
    d.set.push_back({id, {std::move(image), std::nullopt}});
    return painter->update_textures(*device, d);
  }
  std::vector<GpuEvent> draws() const {
    std::vector<GpuEvent> out;
    for (const GpuEvent& e : gpu.events()) {
      if (e.call == GpuCall::DrawIndexed) out.push_back(e);
    }
    return out;
  }
};

TEST(FontTexel, GammaOfCoverage) {
  const std::pair<float, int> cases[] = {
      {0.5f, 174}, {0.0f, 0}, {1.0f, 255}, {0.25f, 119}, {2.0f, 255}, {-1.0f, 0}, {std::nanf(""), 0}, {1e-9f, 0},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(font_texel(c), want) << c;
}

TEST(OverlayPainterCreate, AnyFailingStepLeavesNoPainter) {
  for (GpuCall step : {GpuCall::CreateProgram, GpuCall::CreateInputLayout, GpuCall::CreateSampler,
                       GpuCall::CreateBuffer}) {
    SimGpu gpu;
    auto device = std::move(*gpu.create_device(1));
    gpu.fail(step, kRefused);
    auto p = OverlayPainter::create(*device);
    ASSERT_FALSE(p.ok()) << static_cast<int>(step);
    EXPECT_EQ(p.error(), kRefused);
    EXPECT_EQ(gpu.live_buffers(), 0u);
  }
  SimGpu gpu;
  auto device = std::move(*gpu.create_device(1));
  auto p = OverlayPainter::create(*device);
  ASSERT_TRUE(p.ok());
  // Only the 16-byte constants exist until the first draw.
  EXPECT_EQ(gpu.live_buffer_sizes(BufferBinding::Constant).size(), 1u);
  EXPECT_EQ(gpu.live_buffer_sizes(BufferBinding::Constant).begin()->second, 16u);
  EXPECT_EQ(p->vertex_buffer(), nullptr);
  EXPECT_EQ(p->index_buffer(), nullptr);
  EXPECT_EQ(p->texture_count(), 0u);
}

TEST(OverlayPainterTextures, SetsInOrderThenFrees) {
  PainterRig rig;
  TexturesDelta first;
  first.set.push_back({1, {color_image(4, 4), std::nullopt}});
  first.set.push_back({2, {FontImage{2, 2, {0.5f, 0.5f, 0.5f, 0.5f}}, std::nullopt}});
  ASSERT_TRUE(rig.painter->update_textures(*rig.device, first).ok());
  EXPECT_EQ(rig.painter->texture_count(), 2u);
  ASSERT_NE(rig.painter->texture(2), nullptr);
  EXPECT_EQ(rig.painter->texture(2)->desc().width, 2u);
  EXPECT_EQ(rig.painter->texture(2)->desc().format, platform::TextureFormat::Rgba8);

  // A whole texture under a known identifier replaces it; the old one goes.
  const platform::GpuTexture* before = rig.painter->texture(1);
  TexturesDelta again;
  again.set.push_back({1, {color_image(8, 2), std::nullopt}});
  again.free = {2, 99};  // 99 was never uploaded
  ASSERT_TRUE(rig.painter->update_textures(*rig.device, again).ok());
  EXPECT_NE(rig.painter->texture(1), before);
  EXPECT_EQ(rig.painter->texture(1)->desc().width, 8u);
  EXPECT_EQ(rig.painter->texture(2), nullptr);
  EXPECT_EQ(rig.gpu.live_textures(), 1u);
}

TEST(OverlayPainterTextures, AnInvalidWholeImageEndsTheUpdate) {
  struct Case {
    const char* what;
    OverlayImage image;
  };
  const Case cases[] = {
      {"zero width", ColorImage{0, 4, {}}},
      {"zero height", ColorImage{4, 0, {}}},
      {"too wide", ColorImage{kMaxImageWidth + 1, 1, std::vector<std::uint8_t>(16)}},
      {"too few bytes", ColorImage{4, 4, std::vector<std::uint8_t>(4 * 4 * 4 - 1)}},
      {"too few coverage values", FontImage{4, 4, std::vector<float>(15, 1.0f)}},
  };
  for (const Case& c : cases) {
    PainterRig rig;
    ASSERT_TRUE(rig.upload(7, color_image(1, 1)).ok());
    TexturesDelta d;
    d.set.push_back({1, {color_image(2, 2), std::nullopt}});
    d.set.push_back({2, {c.image, std::nullopt}});
    d.set.push_back({3, {color_image(2, 2), std::nullopt}});
    d.free = {7};
    auto r = rig.painter->update_textures(*rig.device, d);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, platform::kGpuInvalidArgCode) << c.what;
    EXPECT_NE(rig.painter->texture(1), nullptr) << c.what << ": the entry before stays";
    EXPECT_EQ(rig.painter->texture(2), nullptr) << c.what;
    EXPECT_EQ(rig.painter->texture(3), nullptr) << c.what << ": the rest is skipped";
    EXPECT_NE(rig.painter->texture(7), nullptr) << c.what << ": the frees are skipped";
  }
  // A texture the device refuses ends it the same way.
  PainterRig rig;
  rig.gpu.fail(GpuCall::CreateTexture, kRefused);
  TexturesDelta d;
  d.set.push_back({1, {color_image(2, 2), std::nullopt}});
  d.set.push_back({2, {color_image(2, 2), std::nullopt}});
  auto r = rig.painter->update_textures(*rig.device, d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kRefused);
  EXPECT_EQ(rig.painter->texture_count(), 0u);
}

TEST(OverlayPainterTextures, PatchesApplyOnlyInsideKnownTextures) {
  struct Case {
    const char* what;
    TextureId id;
    std::size_t x, y, w, h;
    bool applied;
  };
  const Case cases[] = {
      {"inside", 1, 2, 3, 4, 5, true},
      {"touching the far corner", 1, 12, 8, 4, 8, true},
      {"unknown identifier", 5, 0, 0, 2, 2, false},
      {"past the right edge", 1, 13, 0, 4, 1, false},
      {"past the bottom edge", 1, 0, 15, 1, 2, false},
      {"position beyond the texture", 1, 100, 100, 1, 1, false},
      {"position that would wrap", 1, SIZE_MAX - 1, 0, 4, 1, false},
  };
  for (const Case& c : cases) {
    PainterRig rig;
    ASSERT_TRUE(rig.upload(1, color_image(16, 16)).ok());
    rig.gpu.clear_events();
    TexturesDelta d;
    d.set.push_back({c.id, {color_image(c.w, c.h), std::array<std::size_t, 2>{c.x, c.y}}});
    ASSERT_TRUE(rig.painter->update_textures(*rig.device, d).ok()) << c.what;
    EXPECT_EQ(rig.gpu.count(GpuCall::UpdateTexture), c.applied ? 1u : 0u) << c.what;
    EXPECT_EQ(rig.gpu.count(GpuCall::CreateTexture), 0u) << c.what;
    if (c.applied) {
      const auto box = rig.gpu.events().back().box;
      EXPECT_EQ(box.left, c.x);
      EXPECT_EQ(box.top, c.y);
      EXPECT_EQ(box.right, c.x + c.w);
      EXPECT_EQ(box.bottom, c.y + c.h);
    }
  }
}

TEST(OverlayPainterPaint, ScissorInPhysicalPixelsClampedAndSkippedWhenEmpty) {
  PainterRig rig;
  ASSERT_TRUE(rig.upload(1, color_image(1, 1)).ok());
  struct Case {
    ClipRect clip;
    std::optional<PixelRect> want;
  };
  // Points × 1.25, rounded half away from zero, clamped to 1000 × 800.
  const Case cases[] = {
      {{10, 20, 100, 200}, PixelRect{13, 25, 125, 250}},
      {{0.2f, 0.2f, 1.2f, 1.2f}, PixelRect{0, 0, 2, 2}},  // 0.25 → 0, 1.5 → 2
      {{-50, -50, 2000, 2000}, PixelRect{0, 0, 1000, 800}},
      {{900, 0, 1000, 100}, std::nullopt},  // 1125 > 1000: left ≥ right after clamping
      {{10, 10, 10, 50}, std::nullopt},     // no width
      {{-1e30f, -1e30f, 1e30f, 1e30f}, PixelRect{0, 0, 1000, 800}},
      {{std::nanf(""), 0, 100, 100}, PixelRect{0, 0, 125, 125}},
  };
  for (const Case& c : cases) {
    rig.gpu.clear_events();
    ASSERT_TRUE(rig.paint({prim(quad(1, 0, 0, 10, 10), c.clip)}).ok());
    const auto draws = rig.draws();
    if (!c.want) {
      EXPECT_TRUE(draws.empty());
      EXPECT_EQ(rig.gpu.count(GpuCall::SetScissor), 0u) << "binds nothing for itself";
      EXPECT_EQ(rig.gpu.count(GpuCall::SetTexture), 0u);
      EXPECT_EQ(rig.gpu.count(GpuCall::WriteBuffer), 1u) << "only the constants";
      continue;
    }
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].scissor, c.want);
    EXPECT_EQ(draws[0].value, 6u);
    EXPECT_EQ(draws[0].blend, platform::BlendMode::PremultipliedOver);
  }
}

TEST(OverlayPainterPaint, SkipsCallbacksEmptyMeshesAndUnknownTextures) {
  PainterRig rig;
  ASSERT_TRUE(rig.upload(1, color_image(1, 1)).ok());
  ASSERT_TRUE(rig.upload(2, color_image(1, 1)).ok());
  TexturesDelta freeing;
  freeing.free = {2};
  ASSERT_TRUE(rig.painter->update_textures(*rig.device, freeing).ok());
  std::uint64_t first_texture = 0;
  for (const GpuEvent& e : rig.gpu.events()) {
    if (e.call == GpuCall::CreateTexture && first_texture == 0) first_texture = e.object;
  }
  rig.gpu.clear_events();
  std::vector<ClippedPrimitive> prims;
  prims.push_back({{0, 0, 100, 100}, PaintCallback{}});
  prims.push_back(prim(sized_mesh(1, 0, 3)));
  prims.push_back(prim(sized_mesh(1, 3, 0)));
  prims.push_back(prim(quad(42, 0, 0, 5, 5)));  // never uploaded
  prims.push_back(prim(quad(2, 0, 0, 5, 5)));   // freed
  prims.push_back(prim(quad(1, 0, 0, 5, 5), {0, 0, 8, 8}));
  ASSERT_TRUE(rig.paint(prims).ok());
  const auto draws = rig.draws();
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].texture, first_texture);
  EXPECT_EQ(draws[0].scissor, (PixelRect{0, 0, 10, 10}));
}

TEST(OverlayPainterPaint, ConstantsAreTheWindowInPoints) {
  PainterRig rig;
  rig.gpu.clear_events();
  ASSERT_TRUE(rig.paint({}).ok());
  const auto events = rig.gpu.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].call, GpuCall::WriteBuffer);
  EXPECT_EQ(events[0].value, 16u);
  // The pipeline is bound once per pass, also with nothing to draw.
  EXPECT_EQ(rig.gpu.count(GpuCall::SetRenderTarget), 1u);
  EXPECT_EQ(rig.gpu.count(GpuCall::SetViewport), 1u);
  const auto vp = std::find_if(events.begin(), events.end(), [](const GpuEvent& e) { return e.call == GpuCall::SetViewport; });
  EXPECT_EQ(vp->viewport, (platform::Viewport{0, 0, 1000, 800}));

  // A constants write that fails ends the pass before anything is bound.
  rig.gpu.clear_events();
  rig.gpu.fail(GpuCall::WriteBuffer, kRefused);
  auto r = rig.paint({prim(quad(1, 0, 0, 5, 5))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rig.gpu.count(GpuCall::SetRenderTarget), 0u);
}

TEST(OverlayPainterPaint, ZeroSizedWindowDoesNothing) {
  PainterRig rig;
  ASSERT_TRUE(rig.upload(1, color_image(1, 1)).ok());
  for (auto [w, h] : {std::pair{0u, 800u}, std::pair{1000u, 0u}}) {
    rig.gpu.clear_events();
    EXPECT_TRUE(rig.paint({prim(quad(1, 0, 0, 5, 5))}, w, h).ok());
    EXPECT_TRUE(rig.gpu.events().empty());
  }
}

TEST(OverlayPainterBuffers, GrowByPowersOfTwoAndNeverShrink) {
  PainterRig rig;
  ASSERT_TRUE(rig.upload(1, color_image(1, 1)).ok());
  struct Step {
    std::size_t vertices, indices;
    std::uint64_t vertex_capacity, index_capacity;
    std::size_t buffers_made;
  };
  const Step steps[] = {
      {1500, 3000, 2048, 4096, 2},  // fresh: 40960 and 16384 bytes
      {10, 12, 2048, 4096, 0},      // reused
      {2048, 4096, 2048, 4096, 0},  // exactly full
      {2049, 100, 4096, 4096, 1},   // only the vertex buffer grows
      {5, 6, 4096, 4096, 0},        // never shrinks
  };
  for (const Step& s : steps) {
    rig.gpu.clear_events();
    ASSERT_TRUE(rig.paint({prim(sized_mesh(1, s.vertices, s.indices))}).ok());
    EXPECT_EQ(rig.painter->vertex_capacity(), s.vertex_capacity) << s.vertices;
    EXPECT_EQ(rig.painter->index_capacity(), s.index_capacity) << s.indices;
    EXPECT_EQ(rig.painter->vertex_buffer()->byte_width(), s.vertex_capacity * 20);
    EXPECT_EQ(rig.painter->index_buffer()->byte_width(), s.index_capacity * 4);
    EXPECT_EQ(rig.gpu.count(GpuCall::CreateBuffer), s.buffers_made) << s.vertices;
    EXPECT_EQ(rig.gpu.live_buffer_sizes(BufferBinding::Vertex).size(), 1u) << "the old buffer is released";
  }
  // A small first mesh gets the minimum capacities.
  PainterRig small;
  ASSERT_TRUE(small.upload(1, color_image(1, 1)).ok());
  ASSERT_TRUE(small.paint({prim(quad(1, 0, 0, 5, 5))}).ok());
  EXPECT_EQ(small.painter->vertex_capacity(), 1024u);
  EXPECT_EQ(small.painter->index_capacity(), 2048u);
}

TEST(OverlayPainterBuffers, AFailedGrowthKeepsTheOldBufferAndEndsThePass) {
  PainterRig rig;
  ASSERT_TRUE(rig.upload(1, color_image(1, 1)).ok());
  ASSERT_TRUE(rig.paint({prim(sized_mesh(1, 10, 12))}).ok());
  const platform::GpuBuffer* old = rig.painter->vertex_buffer();
  rig.gpu.clear_events();
  rig.gpu.fail(GpuCall::CreateBuffer, kRefused);
  auto r = rig.paint({prim(quad(1, 0, 0, 5, 5)), prim(sized_mesh(1, 5000, 12)), prim(quad(1, 0, 0, 5, 5))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kRefused);
  EXPECT_EQ(rig.draws().size(), 1u) << "what was drawn stays, the rest is not";
  EXPECT_EQ(rig.painter->vertex_buffer(), old);
  EXPECT_EQ(rig.painter->vertex_capacity(), 1024u);
}

TEST(OverlayPainterBuffers, CapacityRuleAndItsRefusals) {
  struct Case {
    std::uint64_t count, minimum, limit;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {1, kMinVertexCapacity, kVertexCapacityLimit, 1024},
      {1500, kMinVertexCapacity, kVertexCapacityLimit, 2048},
      {3000, kMinIndexCapacity, kIndexCapacityLimit, 4096},
      {4096, kMinIndexCapacity, kIndexCapacityLimit, 4096},
      {134217728, kMinVertexCapacity, kVertexCapacityLimit, 134217728},  // 2^27
      {134217729, kMinVertexCapacity, kVertexCapacityLimit, std::nullopt},  // 2^28 ≥ 214748365
      {214748365, kMinVertexCapacity, kVertexCapacityLimit, std::nullopt},
      {536870912, kMinIndexCapacity, kIndexCapacityLimit, 536870912},     // 2^29
      {536870913, kMinIndexCapacity, kIndexCapacityLimit, std::nullopt},  // 2^30
      {~0ull, kMinIndexCapacity, kIndexCapacityLimit, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(buffer_capacity(c.count, c.minimum, c.limit), c.want) << c.count;
}

TEST(OverlayPainterBuffers, ASteadyOverlayAllocatesNothingAfterItsFirstPass) {
  PainterRig rig;
  TexturesDelta fonts;
  fonts.set.push_back({1, {FontImage{64, 64, std::vector<float>(64 * 64, 0.5f)}, std::nullopt}});
  ASSERT_TRUE(rig.painter->update_textures(*rig.device, fonts).ok());
  std::vector<ClippedPrimitive> frame = {prim(quad(1, 0, 0, 50, 50)), prim(sized_mesh(1, 300, 600)),
                                         prim(quad(1, 10, 10, 20, 20), {5, 5, 30, 30})};
  ASSERT_TRUE(rig.paint(frame).ok());
  const auto counters = rig.device->counters();
  for (int pass = 0; pass < 50; ++pass) {
    ASSERT_TRUE(rig.painter->update_textures(*rig.device, {}).ok());
    ASSERT_TRUE(rig.paint(frame).ok());
  }
  EXPECT_EQ(rig.device->counters().buffers_created, counters.buffers_created);
  EXPECT_EQ(rig.device->counters().textures_created, counters.textures_created);
}

}  // namespace
}  // namespace kestrune::render::win

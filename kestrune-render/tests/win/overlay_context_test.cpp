// The toolkit adapter without a GPU: the font, the texture deltas, and the
// meshes it makes of the toolkit's output.

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <set>
#include <utility>

#include "kestrune-render/win/overlay_context.hpp"

namespace kestrune::render::win {
namespace {

ColorImage image(std::size_t w, std::size_t h) { return {w, h, std::vector<std::uint8_t>(w * h * 4, 9)}; }

std::vector<TextureId> set_ids(const TexturesDelta& d) {
  std::vector<TextureId> out;
  for (const auto& [id, _] : d.set) out.push_back(id);
  return out;
}

const OverlayOutput& empty_pass(OverlayContext& c) {
  c.begin_pass(800, 600);
  return c.end_pass();
}

TEST(OverlayContext, TheFontHasTheEmDashAtEachSize) {
  if (!std::filesystem::exists(kOverlayFontPath)) GTEST_SKIP() << kOverlayFontPath << " is missing (fonts-dejavu-core)";
  OverlayContext c;
  EXPECT_TRUE(c.font_file_loaded());
  for (std::size_t i = 0; i < std::size(kOverlayFontSizes); ++i) {
    const ImFont* f = c.font(static_cast<OverlayFont>(i));
    ASSERT_NE(f, nullptr);
    // Rasterised at the physical size.
    EXPECT_FLOAT_EQ(f->FontSize, kOverlayFontSizes[i] * kOverlayPixelsPerPoint);
    for (ImWchar ch : {ImWchar{0x2014}, ImWchar{'!'}, ImWchar{0xB7}, ImWchar{0xE9}}) {
      EXPECT_NE(f->FindGlyphNoFallback(ch), nullptr) << std::hex << ch;
    }
  }
}

TEST(OverlayContext, WithoutTheFontFileTheBuiltInFontStandsIn) {
  OverlayContext c("/nonexistent/font.ttf");
  EXPECT_FALSE(c.font_file_loaded());
  ASSERT_NE(c.font(OverlayFont::Message), nullptr);
  EXPECT_EQ(c.font(OverlayFont::Message)->FindGlyphNoFallback(0x2014), nullptr) << "why the font file is loaded";
  EXPECT_EQ(empty_pass(c).textures.set.size(), 1u);
}

TEST(OverlayContext, TheAtlasGoesWholeOnTheFirstPassOnly) {
  OverlayContext c;
  const OverlayOutput& first = empty_pass(c);
  ASSERT_EQ(first.textures.set.size(), 1u);
  const auto& [id, delta] = first.textures.set[0];
  EXPECT_EQ(id, kFontAtlasTexture);
  EXPECT_FALSE(delta.pos.has_value());
  const auto* font = std::get_if<FontImage>(&delta.image);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->coverage.size(), font->width * font->height);
  EXPECT_TRUE(std::all_of(font->coverage.begin(), font->coverage.end(), [](float v) { return v >= 0 && v <= 1; }));
  EXPECT_TRUE(std::any_of(font->coverage.begin(), font->coverage.end(), [](float v) { return v == 1.0f; }));
  EXPECT_TRUE(first.textures.free.empty());

  EXPECT_TRUE(empty_pass(c).textures.set.empty());
  EXPECT_EQ(c.passes(), 2u);
  // A new context (a rebuilt renderer) sends its own atlas again.
  OverlayContext again;
  EXPECT_EQ(empty_pass(again).textures.set.size(), 1u);
}

TEST(OverlayContext, ANamedTextureReplacedIsFreedOneDeltaLater) {
  OverlayContext c;
  (void)empty_pass(c);
  const TextureId a = c.set_texture("kestrune-side-cursor", image(32, 32), TextureFilter::Nearest);
  const OverlayOutput& p1 = empty_pass(c);
  ASSERT_EQ(set_ids(p1.textures), std::vector<TextureId>{a});
  EXPECT_EQ(p1.textures.set[0].second.filter, TextureFilter::Nearest);
  EXPECT_EQ(std::get<ColorImage>(p1.textures.set[0].second.image).width, 32u);

  const TextureId b = c.set_texture("kestrune-side-cursor", image(16, 16), TextureFilter::Nearest);
  EXPECT_NE(b, a);
  const OverlayOutput& p2 = empty_pass(c);
  EXPECT_EQ(set_ids(p2.textures), std::vector<TextureId>{b});
  EXPECT_TRUE(p2.textures.free.empty()) << "the old one goes in a later delta";
  const OverlayOutput& p3 = empty_pass(c);
  EXPECT_TRUE(p3.textures.set.empty());
  EXPECT_EQ(p3.textures.free, std::vector<TextureId>{a});

  // Two replacements before a pass: only the last is sent; the one never
  // sent is never freed, the one shown before is.
  const TextureId c1 = c.set_texture("kestrune-side-cursor", image(8, 8), TextureFilter::Nearest);
  const TextureId c2 = c.set_texture("kestrune-side-cursor", image(4, 4), TextureFilter::Nearest);
  const TextureId other = c.set_texture("another", image(2, 2), TextureFilter::Linear);
  const OverlayOutput& p4 = empty_pass(c);
  EXPECT_EQ(set_ids(p4.textures), (std::vector<TextureId>{c2, other}));
  EXPECT_TRUE(p4.textures.free.empty());
  EXPECT_EQ(empty_pass(c).textures.free, std::vector<TextureId>{b});
  EXPECT_TRUE(empty_pass(c).textures.free.empty());
  (void)c1;
}

TEST(OverlayContext, MeshesHavePremultipliedColoursAndClipsInPoints) {
  OverlayContext c;
  c.begin_pass(1000, 500);
  EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 800.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.y, 400.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->PushClipRect(ImVec2(10, 20), ImVec2(300, 200));
  fg->AddRectFilled(ImVec2(50, 60), ImVec2(70, 80), IM_COL32(255, 100, 0, 128));
  fg->PopClipRect();
  const OverlayOutput& out = c.end_pass();
  ASSERT_EQ(out.primitives.size(), 1u);
  const ClippedPrimitive& p = out.primitives[0];
  EXPECT_FLOAT_EQ(p.clip_rect.min_x, 10);
  EXPECT_FLOAT_EQ(p.clip_rect.min_y, 20);
  EXPECT_FLOAT_EQ(p.clip_rect.max_x, 300);
  EXPECT_FLOAT_EQ(p.clip_rect.max_y, 200);
  const auto& mesh = std::get<OverlayMesh>(p.primitive);
  EXPECT_EQ(mesh.texture, kFontAtlasTexture) << "solid shapes sample the atlas's white texel";
  ASSERT_EQ(mesh.vertices.size(), 4u);
  ASSERT_EQ(mesh.indices.size(), 6u);
  for (const OverlayVertex& v : mesh.vertices) {
    EXPECT_EQ(v.color[0], 128);
    EXPECT_EQ(v.color[1], 50);
    EXPECT_EQ(v.color[2], 0);
    EXPECT_EQ(v.color[3], 128);
    EXPECT_TRUE(v.pos[0] == 50 || v.pos[0] == 70);
  }
}

TEST(OverlayContext, IndicesAreWidenedWithEachCommandsVertexOffset) {
  // 20,000 small squares: 80,000 vertices, past what 16-bit indices reach,
  // so the toolkit starts new commands at vertex offsets.
  constexpr int kSquares = 20000;
  OverlayContext c;
  c.begin_pass(2000, 2000);
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  for (int i = 0; i < kSquares; ++i) {
    const float x = static_cast<float>(i % 200) * 2;
    const float y = static_cast<float>(i / 200) * 2;
    fg->AddRectFilled(ImVec2(x, y), ImVec2(x + 1, y + 1), IM_COL32_WHITE);
  }
  const OverlayOutput& out = c.end_pass();
  ASSERT_GT(out.primitives.size(), 1u);
  std::set<std::pair<int, int>> squares;
  std::size_t vertices = 0;
  for (const ClippedPrimitive& p : out.primitives) {
    const auto& mesh = std::get<OverlayMesh>(p.primitive);
    vertices += mesh.vertices.size();
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
      std::set<std::pair<int, int>> corners;
      for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_LT(mesh.indices[t + k], mesh.vertices.size());
        const OverlayVertex& v = mesh.vertices[mesh.indices[t + k]];
        corners.insert({static_cast<int>(v.pos[0]) / 2, static_cast<int>(v.pos[1]) / 2});
      }
      ASSERT_EQ(corners.size(), 1u) << "a triangle joins corners of different squares";
      squares.insert(*corners.begin());
    }
  }
  EXPECT_EQ(vertices, 4u * kSquares);
  EXPECT_EQ(squares.size(), static_cast<std::size_t>(kSquares));
}

TEST(OverlayContext, AnOpenPassIsEndedByTheNext) {
  OverlayContext c;
  c.begin_pass(100, 100);
  c.begin_pass(100, 100);
  EXPECT_TRUE(c.end_pass().primitives.empty());
}

}  // namespace
}  // namespace kestrune::render::win

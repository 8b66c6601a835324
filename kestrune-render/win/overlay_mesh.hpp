#pragma once
// What an overlay pass of the immediate-mode toolkit hands to the painter,
// in shapes of our own: a texture delta (images to create, patch or free)
// and a list of clipped triangle meshes. The overlay context turns the
// toolkit's own output into these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::render::win {

// One channel of a colour scaled by its alpha, rounded to the nearest value.
constexpr std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(c) * a + 127) / 255);
}

// The toolkit's texture identifier: opaque, comparable, hashable.
using TextureId = std::uint64_t;

// Premultiplied RGBA bytes, row by row.
struct ColorImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One coverage value in 0..1 per texel, row by row.
struct FontImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<float> coverage;
};

using OverlayImage = std::variant<ColorImage, FontImage>;

// The sampling the toolkit asks for; the painter serves every texture with
// its one linear sampler whatever is asked.
enum class TextureFilter : std::uint8_t { Linear, Nearest };

// Without a position, a whole new texture; with one, a patch at (x, y) in texels.
struct ImageDelta {
  OverlayImage image;
  std::optional<std::array<std::size_t, 2>> pos;
  TextureFilter filter = TextureFilter::Linear;
};

struct TexturesDelta {
  std::vector<std::pair<TextureId, ImageDelta>> set;
  std::vector<TextureId> free;
};

// The mesh's own vertex, uploaded unchanged.
struct OverlayVertex {
  float pos[2];        // logical points, origin top left, y downwards
  float uv[2];         // texture coordinate
  std::uint8_t color[4];  // premultiplied R, G, B, A
};
static_assert(sizeof(OverlayVertex) == 20);

struct OverlayMesh {
  std::vector<std::uint32_t> indices;
  std::vector<OverlayVertex> vertices;
  TextureId texture = 0;
};

// A primitive the toolkit draws itself; the painter never runs one.
struct PaintCallback {};

// Logical points.
struct ClipRect {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
};

struct ClippedPrimitive {
  ClipRect clip_rect;
  std::variant<OverlayMesh, PaintCallback> primitive;
};

}  // namespace kestrune::render::win

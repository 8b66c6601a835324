/*
 * Turns the overlay's images into GPU textures and its clipped meshes into indexed draws.
 * update_textures fills a map of textures by id and paint looks each mesh's texture up there, so a
 * frame's new textures have to be applied before its meshes are painted. paint sets the shared
 * pipeline state once, then gives each mesh its own scissor, texture and buffer contents. The
 * vertex and index buffers outlive the call and are replaced only when a mesh needs more than they
 * hold. Colours stay premultiplied from texel to blend.
 */
#include "kestrune-render/win/overlay_painter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kestrune-render/win/video_rects.hpp"

namespace kestrune::render::win {
namespace {

using platform::AttributeFormat;
using platform::BufferBinding;
using platform::GpuBuffer;
using platform::kGpuInvalidArgCode;
using platform::VertexAttribute;

constexpr float kFontGamma = 0.55f;

// Clip-space position from points; texture times premultiplied colour. The
// target is treated as linear: colours arrive as stored.
constexpr std::string_view kVertexShader = R"(#version 330 core
layout(std140) uniform Constants {
  vec2 screen_size_in_points;
  vec2 _pad;
};
in vec2 POSITION;
in vec2 TEXCOORD;
in vec4 COLOR;
out vec2 v_uv;
out vec4 v_color;
void vs_main() {
  gl_Position = vec4(2.0 * POSITION.x / screen_size_in_points.x - 1.0,
                     1.0 - 2.0 * POSITION.y / screen_size_in_points.y, 0.0, 1.0);
  v_uv = TEXCOORD;
  v_color = COLOR;
}
void main() { vs_main(); }
)";

// Texel and vertex colour are both premultiplied, so their plain product is too, as the blend mode
// set in paint expects.
constexpr std::string_view kPixelShader = R"(#version 330 core
uniform sampler2D tex;
in vec2 v_uv;
in vec4 v_color;
out vec4 target;
void ps_main() { target = texture(tex, v_uv) * v_color; }
void main() { ps_main(); }
)";

// Both names must match the uniform block and the sampler as the shaders above spell them.
constexpr std::string_view kConstantsBlock = "Constants";
constexpr std::string_view kTextureName = "tex";

// The offsets follow OverlayVertex: two floats, two floats, then four bytes that reach the shader
// as 0..1. A change to that struct has to be made here as well.
constexpr VertexAttribute kVertexLayout[] = {
    {"POSITION", AttributeFormat::Float2, 0},
    {"TEXCOORD", AttributeFormat::Float2, 8},
    {"COLOR", AttributeFormat::Unorm8x4, 16},
};

GpuError invalid(std::string_view what) { return {kGpuInvalidArgCode, std::string(what)}; }

// The image as RGBA bytes, borrowed for a colour image, converted for a font image.
struct ImageBytes {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> converted;
  // Points into the source image or into `converted`, so a colour image must outlive this struct.
  // Moving the struct keeps the span valid, since the vector's storage moves along; a copy would
  // still point at the original's storage.
  std::span<const std::uint8_t> bytes;
};

ImageBytes image_bytes(const OverlayImage& image) {
  ImageBytes out;
  if (const auto* c = std::get_if<ColorImage>(&image)) {
    out.width = c->width;
    out.height = c->height;
    out.bytes = c->rgba;
    return out;
  }
  const auto& f = std::get<FontImage>(image);
  out.width = f.width;
  out.height = f.height;
  out.converted.resize(f.coverage.size() * 4);
  for (std::size_t i = 0; i < f.coverage.size(); ++i) {
    // The same value in all four bytes is white premultiplied by the coverage, so the shader's
    // product tints the glyph with the vertex colour.
    std::memset(out.converted.data() + i * 4, font_texel(f.coverage[i]), 4);
  }
  out.bytes = out.converted;
  return out;
}

// Keeps the buffer while it holds `count`; otherwise makes one of
// max(next power of two, minimum) and drops the old one only then.
Result<void, GpuError> reserve(GpuDevice& device, std::unique_ptr<GpuBuffer>& buffer, std::uint64_t& capacity,
                               BufferBinding binding, std::uint64_t count, std::uint64_t minimum,
                               std::uint64_t limit, std::uint64_t stride) {
  if (buffer && capacity >= count) return {};
  const std::optional<std::uint64_t> wanted = buffer_capacity(count, minimum, limit);
  if (!wanted) return err(invalid(kTooManyVertices));
  // The old contents are not carried over, because paint writes the whole mesh after reserving. On
  // failure the old buffer and its capacity both stay, still matching each other.
  KR_TRY(auto made, device.create_buffer(binding, *wanted * stride));
  buffer = std::move(made);
  capacity = *wanted;
  return {};
}

template <class T>
std::span<const std::uint8_t> as_byte_span(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

}  // namespace

std::optional<std::uint64_t> buffer_capacity(std::uint64_t count, std::uint64_t minimum, std::uint64_t limit) {
  // Tested before bit_ceil, whose result is undefined when the next power of two does not fit the
  // type. A count of 1500 with a minimum of 1024 gives 2048; a count of 0 gives the minimum.
  if (count >= limit) return std::nullopt;
  const std::uint64_t wanted = std::max(std::bit_ceil(count), minimum);
  // Rounding up can reach the limit even when the count does not: for vertices the largest power
  // of two below it is 134217728, so one vertex more is refused.
  if (wanted >= limit) return std::nullopt;
  return wanted;
}

// The exponent below 1 lifts the middle tones: a coverage of 0.5 gives about 174.7 and so 174,
// where a linear scale would give 128. A negative coverage makes pow return NaN, which ends as 0.
// The range is checked before the cast because converting an out-of-range float is undefined.
std::uint8_t font_texel(float coverage) {
  const float a = std::pow(coverage, kFontGamma) * 255.0f + 0.5f;
  if (!(a > 0.0f)) return 0;  // NaN too
  if (a >= 255.0f) return 255;
  return static_cast<std::uint8_t>(a);
}

Result<OverlayPainter, GpuError> OverlayPainter::create(GpuDevice& device) {
  OverlayPainter p;
  KR_TRY(p.program_, device.create_program({.vertex = kVertexShader,
                                            .fragment = kPixelShader,
                                            .constant_blocks = {kConstantsBlock},
                                            .textures = {kTextureName}}));
  // The layout is made against the program, so the program has to exist first.
  KR_TRY(p.input_layout_, device.create_input_layout(*p.program_, kVertexLayout, kVertexBytes));
  KR_TRY(p.sampler_, device.create_sampler());
  KR_TRY(p.constant_buffer_, device.create_buffer(BufferBinding::Constant, kConstantsBytes));
  return p;
}

// Null for an unknown id. The map keeps ownership, so the pointer holds only until that id is set
// whole again or freed.
const platform::GpuTexture* OverlayPainter::texture(TextureId id) const {
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : it->second.get();
}

Result<void, GpuError> OverlayPainter::update_textures(GpuDevice& device, const TexturesDelta& delta) {
  for (const auto& [id, change] : delta.set) {
    const ImageBytes img = image_bytes(change.image);
    if (!change.pos) {
      // The zero width test comes before the division that needs it. Dividing the byte count
      // instead of multiplying the sides avoids overflow: a 2 by 2 image with 15 bytes gives 15 /
      // 4 / 2 = 1 row, less than 2, and is refused.
      if (img.width > kMaxImageWidth || img.width == 0 || img.height == 0 ||
          img.height > std::numeric_limits<std::uint32_t>::max() || img.bytes.size() / 4 / img.width < img.height) {
        return err(invalid(kBadImage));
      }
      KR_TRY(auto made, device.create_texture({static_cast<std::uint32_t>(img.width),
                                               static_cast<std::uint32_t>(img.height), platform::TextureFormat::Rgba8},
                                              img.bytes, img.width * 4));
      // An existing texture under this id is replaced only now, so a failed creation leaves it in
      // place.
      textures_[id] = std::move(made);
      continue;
    }
    auto it = textures_.find(id);
    if (it == textures_.end()) continue;
    // The toolkit sends patches that fit; one that does not is dropped
    // rather than clipped, since a clipped glyph would be wrong anyway.
    const platform::TextureDesc& d = it->second->desc();
    const auto [x, y] = *change.pos;
    // Each offset is compared first so that the unsigned subtraction after it cannot wrap. In a
    // texture 256 wide, a patch 10 wide at x = 250 has 6 texels left and does not fit.
    const bool fits = img.width > 0 && img.height > 0 && x <= d.width && img.width <= d.width - x && y <= d.height &&
                      img.height <= d.height - y && img.bytes.size() / 4 / img.width >= img.height;
    if (!fits) continue;
    const platform::TexelBox box{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                 static_cast<std::uint32_t>(x + img.width), static_cast<std::uint32_t>(y + img.height)};
    device.update_texture(*it->second, box, img.bytes, img.width * 4);
  }
  // Frees come last, so an id both set and freed in one delta ends up gone. Erasing an unknown id
  // does nothing.
  for (TextureId id : delta.free) textures_.erase(id);
  return {};
}

Result<void, GpuError> OverlayPainter::paint(GpuDevice& device, platform::GpuRenderTargetView& target,
                                             std::uint32_t width, std::uint32_t height, float pixels_per_point,
                                             std::span<const ClippedPrimitive> primitives) {
  // The vertex shader divides by the target's size, so an empty target must not get that far.
  if (width == 0 || height == 0) return {};
  // The size in points: 1920 pixels at 1.5 pixels per point are 1280. The two zeros fill the
  // block's padding up to 16 bytes.
  const float constants[4] = {static_cast<float>(width) / pixels_per_point,
                              static_cast<float>(height) / pixels_per_point, 0.0f, 0.0f};
  KR_TRY_VOID(device.write_buffer(
      *constant_buffer_, {reinterpret_cast<const std::uint8_t*>(constants), sizeof constants}));

  device.set_render_target(&target);
  device.set_viewport({0, 0, static_cast<float>(width), static_cast<float>(height)});
  device.set_input_layout(input_layout_.get());
  device.set_program(program_.get());
  device.set_constant_buffer(0, constant_buffer_.get());
  device.set_sampler(0, sampler_.get());
  device.set_blend(platform::BlendMode::PremultipliedOver);

  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  for (const ClippedPrimitive& prim : primitives) {
    const auto* mesh = std::get_if<OverlayMesh>(&prim.primitive);
    if (mesh == nullptr || mesh->indices.empty() || mesh->vertices.empty()) continue;

    const ClipRect& c = prim.clip_rect;
    // Clip edges go from points to pixels and are cut to the target: at 1.5 pixels per point, -10
    // becomes -15 and then 0. The 64-bit type lets them be compared with an unsigned 32-bit size
    // without a sign change.
    const std::int64_t left = std::max<std::int64_t>(round_to_i32(c.min_x * pixels_per_point), 0);
    const std::int64_t top = std::max<std::int64_t>(round_to_i32(c.min_y * pixels_per_point), 0);
    const std::int64_t right = std::min<std::int64_t>(round_to_i32(c.max_x * pixels_per_point), w);
    const std::int64_t bottom = std::min<std::int64_t>(round_to_i32(c.max_y * pixels_per_point), h);
    // Also drops a rectangle that lies wholly outside the target or has its edges swapped.
    if (left >= right || top >= bottom) continue;
    device.set_scissor(platform::PixelRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                           static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)});

    auto tex = textures_.find(mesh->texture);
    // A mesh whose texture was never set, or is already freed, is skipped without ending the pass.
    if (tex == textures_.end()) continue;
    device.set_texture(0, tex->second.get());

    KR_TRY_VOID(reserve(device, vertex_.buffer, vertex_.capacity, BufferBinding::Vertex, mesh->vertices.size(),
                        kMinVertexCapacity, kVertexCapacityLimit, kVertexBytes));
    KR_TRY_VOID(reserve(device, index_.buffer, index_.capacity, BufferBinding::Index, mesh->indices.size(),
                        kMinIndexCapacity, kIndexCapacityLimit, kIndexBytes));
    // Every mesh goes into the same two buffers, so its draw has to be issued before the next mesh
    // is written.
    KR_TRY_VOID(device.write_buffer(*vertex_.buffer, as_byte_span(mesh->vertices)));
    KR_TRY_VOID(device.write_buffer(*index_.buffer, as_byte_span(mesh->indices)));

    // Bound anew for each mesh, because reserve may just have replaced either buffer.
    device.set_vertex_buffer(vertex_.buffer.get());
    device.set_index_buffer(index_.buffer.get());
    device.draw_indexed(static_cast<std::uint32_t>(mesh->indices.size()));
  }
  return {};
}

}  // namespace kestrune::render::win

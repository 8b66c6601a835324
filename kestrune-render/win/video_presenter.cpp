/*
 * Uploads a picture's planes as textures and draws them as one quad, with a fragment program
 * chosen by pixel format and range. create builds all programs and fixed buffers once; resize only
 * records sizes, and the textures follow when the next picture is loaded. blit checks the picture
 * against the recorded input size, has load_planes bring the textures up to date, clears the
 * target if bars will show, then sets the whole pipeline state and draws. A picture whose planes
 * are already loaded is drawn again without an upload, which makes repeated redraws cheap.
 */
#include "kestrune-render/win/video_presenter.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "kestrune-render/win/video_rects.hpp"

namespace kestrune::render::win {
namespace {

using platform::AttributeFormat;
using platform::BufferBinding;
using platform::kGpuInvalidArgCode;
using platform::PixelFormat;
using platform::TextureFormat;
using platform::VertexAttribute;

constexpr std::array<float, 4> kBackground = {0.0f, 0.0f, 0.0f, 1.0f};

// A unit quad, (0, 0) top left; the viewport puts it on the destination.
constexpr float kCorners[8] = {0, 0, 1, 0, 0, 1, 1, 1};
// Two triangles that share the edge between corners 1 (top right) and 2 (bottom left), both wound
// the same way.
constexpr std::uint32_t kCornerIndices[6] = {0, 1, 2, 2, 1, 3};

// Clip space has y pointing up while the corners count downwards, so y is flipped: corner (0, 0)
// goes to (-1, 1) and (1, 1) to (1, -1). The same corner picks the texture coordinate between the
// two ends of the source rectangle.
constexpr std::string_view kVertexShader = R"(#version 330 core
layout(std140) uniform Picture {
  vec4 source;  // texture coordinates of the source rectangle: u0, v0, u1, v1
};
in vec2 CORNER;
out vec2 v_uv;
void main() {
  gl_Position = vec4(CORNER.x * 2.0 - 1.0, 1.0 - CORNER.y * 2.0, 0.0, 1.0);
  v_uv = mix(source.xy, source.zw, CORNER);
}
)";

// BT.601 from Y'CbCr to R'G'B'. Each pixel format and range gets a program
// of its own: CHROMA is where Cb and Cr are read, and the texel-to-signal
// scales and offsets are constants of the program, so the shader compiler
// folds them (read from a uniform block they cost Mesa's software
// rasterizer about a third more per pixel).
constexpr std::string_view kPixelShaderHead = R"(#version 330 core
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
in vec2 v_uv;
out vec4 target;
)";
// Cb and Cr come from two single-channel planes here; the interleaved variant below reads both
// from the red and green channels of plane1.
constexpr std::string_view kPlanarChroma =
    "#define CHROMA vec2(texture(plane1, v_uv).r, texture(plane2, v_uv).r)\n";
constexpr std::string_view kInterleavedChroma = "#define CHROMA texture(plane1, v_uv).rg\n";
// With both chroma values at 0 the three channels equal luma, which gives grey. The clamp catches
// combinations of Y'CbCr that lie outside the RGB cube.
constexpr std::string_view kPixelShaderBody = R"(void main() {
  float luma = texture(plane0, v_uv).r * LUMA_SCALE + LUMA_OFFSET;
  vec2 c = CHROMA * CHROMA_SCALE + CHROMA_OFFSET;
  float cb = c.x;
  float cr = c.y;
  vec3 rgb = vec3(luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb);
  target = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

constexpr std::string_view kPictureBlock = "Picture";
constexpr VertexAttribute kLayout[] = {{"CORNER", AttributeFormat::Float2, 0}};

struct PictureConstants {
  float source[4];
};
// The shader's std140 block is a single vec4 of 16 bytes, and the buffer is written as raw bytes,
// so the two layouts must agree.
static_assert(sizeof(PictureConstants) == 16);

// The position in this list fixes the slot in programs_, through program_index, both when the
// programs are built and when one is picked.
constexpr PixelFormat kFormats[] = {PixelFormat::Yuv420p, PixelFormat::Nv12, PixelFormat::Yuv420p10,
                                    PixelFormat::P010};
static_assert(std::size(kFormats) * 2 == VideoPresenter::kProgramCount);

std::size_t program_index(PixelFormat format, bool full_range) {
  // Stops at the last entry, so a format not in the list gets the index of P010 rather than one
  // past the array. Nv12 in full range, for example, gives 1 * 2 + 1 = 3.
  std::size_t i = 0;
  while (i + 1 < std::size(kFormats) && kFormats[i] != format) ++i;
  return i * 2 + (full_range ? 1 : 0);
}

// Signal = texel × scale + offset, for luma and for chroma (centred on 0).
struct SignalMap {
  double luma_scale, luma_offset, chroma_scale, chroma_offset;
};

// Folds two steps into one scale and offset: texel to sample code, then code to signal. In limited
// 8-bit range luma gets 255/219 and -16/219, so code 16 becomes 0 and code 235 becomes 1. Chroma
// gets 255/224 and -128/224, so code 128 becomes 0 and code 240 becomes 0.5.
SignalMap signal_map(PixelFormat format, bool full_range) {
  const bool ten_bit = platform::bytes_per_sample(format) == 2;
  // Texels read as value / 255 or value / 65535: this turns them back into
  // sample codes (high-bit 10-bit samples are the value × 64).
  double to_code = 255.0;
  // Yuv420p10 keeps its code in the low bits, so scaling by 65535 restores it. P010 stores code
  // 512 as 32768, which the further division by 64 brings back.
  if (format == PixelFormat::Yuv420p10) to_code = 65535.0;
  if (format == PixelFormat::P010) to_code = 65535.0 / 64.0;
  const double k = ten_bit ? 4.0 : 1.0;  // code steps per 8-bit step
  const double max_code = ten_bit ? 1023.0 : 255.0;
  // Limited range in 10 bits is the 8-bit range times 4: luma starts at 64 and spans 876, so code
  // 940 becomes 1.
  const double luma_zero = full_range ? 0.0 : 16.0 * k;
  const double luma_span = full_range ? max_code : 219.0 * k;
  const double chroma_span = full_range ? max_code : 224.0 * k;
  return {to_code / luma_span, -luma_zero / luma_span, to_code / chroma_span, -128.0 * k / chroma_span};
}

std::string fragment_shader(PixelFormat format, bool full_range) {
  const SignalMap m = signal_map(format, full_range);
  const bool interleaved = platform::plane_count(format) == 2;
  char defines[256];
  // Nine significant digits are enough to reproduce a 32-bit float. A whole value prints without a
  // decimal point (full-range 8-bit luma gives 1 and -0), which GLSL 3.30 converts to float in
  // these expressions.
  std::snprintf(defines, sizeof defines,
                "#define LUMA_SCALE %.9g\n#define LUMA_OFFSET %.9g\n#define CHROMA_SCALE %.9g\n"
                "#define CHROMA_OFFSET %.9g\n",
                m.luma_scale, m.luma_offset, m.chroma_scale, m.chroma_offset);
  // The head must come first because #version has to precede everything but comments and white
  // space; the defines must come before the body that uses them.
  return std::string(kPixelShaderHead) + std::string(interleaved ? kInterleavedChroma : kPlanarChroma) + defines +
         std::string(kPixelShaderBody);
}

GpuError invalid(std::string_view what) { return {kGpuInvalidArgCode, std::string(what)}; }

bool size_allowed(const GpuDevice& device, std::uint32_t w, std::uint32_t h) {
  return w != 0 && h != 0 && w <= device.max_texture_size() && h <= device.max_texture_size();
}

TextureFormat plane_format(PixelFormat format, int plane) {
  const bool wide = platform::bytes_per_sample(format) == 2;
  if (platform::plane_components(format, plane) == 2) return wide ? TextureFormat::Rg16 : TextureFormat::Rg8;
  return wide ? TextureFormat::R16 : TextureFormat::R8;
}

// Turns the source rectangle into fractions of the picture: columns 240 to 1680 of 1920 become
// 0.125 to 0.875. Being fractions, they also fit the smaller chroma planes. vw and vh must not be
// 0, which the size checks in create and resize ensure.
PictureConstants constants_for(const PixelRect& src, std::uint32_t vw, std::uint32_t vh) {
  PictureConstants c{};
  c.source[0] = static_cast<float>(src.left) / static_cast<float>(vw);
  c.source[1] = static_cast<float>(src.top) / static_cast<float>(vh);
  c.source[2] = static_cast<float>(src.right) / static_cast<float>(vw);
  c.source[3] = static_cast<float>(src.bottom) / static_cast<float>(vh);
  return c;
}

}  // namespace

Result<VideoPresenter, GpuError> VideoPresenter::create(GpuDevice& device, std::uint32_t input_width,
                                                        std::uint32_t input_height, std::uint32_t output_width,
                                                        std::uint32_t output_height) {
  if (!size_allowed(device, input_width, input_height)) return err(invalid(kBadVideoSize));
  VideoPresenter p;
  for (PixelFormat format : kFormats) {
    // All programs are built up front, so a stream that changes format or range needs no shader
    // compilation in the middle of a blit.
    for (bool full : {false, true}) {
      KR_TRY(p.programs_[program_index(format, full)],
             device.create_program({.vertex = kVertexShader,
                                    .fragment = fragment_shader(format, full),
                                    .constant_blocks = {kPictureBlock},
                                    .textures = {"plane0", "plane1", "plane2"}}));
    }
  }
  // One layout serves every program because they all share the same vertex shader.
  KR_TRY(p.input_layout_, device.create_input_layout(*p.programs_[0], kLayout, sizeof(float) * 2));
  KR_TRY(p.sampler_, device.create_sampler());
  KR_TRY(p.constants_, device.create_buffer(BufferBinding::Constant, sizeof(PictureConstants)));
  KR_TRY(p.corners_, device.create_buffer(BufferBinding::Vertex, sizeof kCorners));
  KR_TRY(p.indices_, device.create_buffer(BufferBinding::Index, sizeof kCornerIndices));
  KR_TRY_VOID(device.write_buffer(*p.corners_, {reinterpret_cast<const std::uint8_t*>(kCorners), sizeof kCorners}));
  KR_TRY_VOID(device.write_buffer(*p.indices_,
                                  {reinterpret_cast<const std::uint8_t*>(kCornerIndices), sizeof kCornerIndices}));
  p.input_width_ = input_width;
  p.input_height_ = input_height;
  p.output_width_ = output_width;
  p.output_height_ = output_height;
  return p;
}

Result<void, GpuError> VideoPresenter::resize(GpuDevice& device, std::uint32_t input_width,
                                             std::uint32_t input_height, std::uint32_t output_width,
                                             std::uint32_t output_height) {
  if (input_width == input_width_ && input_height == input_height_ && output_width == output_width_ &&
      output_height == output_height_) {
    return {};
  }
  // Checked before anything is stored, so a refusal keeps all four old values, the output size
  // included. The output size itself is not checked.
  if (!size_allowed(device, input_width, input_height)) return err(invalid(kBadVideoSize));
  input_width_ = input_width;
  input_height_ = input_height;
  output_width_ = output_width;
  output_height_ = output_height;
  return {};
}

Result<void, GpuError> VideoPresenter::load_planes(GpuDevice& device, const DecodedPicture& picture) {
  const int count = platform::plane_count(picture.format);
  if (picture.plane_count != count) return err(invalid(kPictureMismatch));
  std::array<const std::uint8_t*, 3> data{};
  for (int i = 0; i < count; ++i) data[static_cast<std::size_t>(i)] = picture.planes[static_cast<std::size_t>(i)].data;
  // The same storage with the same plane addresses means the textures already hold this picture. A
  // picture without storage is uploaded each time, since two null owners would prove nothing.
  if (loaded_ != nullptr && loaded_ == picture.storage && loaded_planes_ == data) return {};
  // Forgotten before the first upload: if a later plane fails, the textures hold a mix of two
  // pictures and must not pass for either.
  loaded_.reset();
  loaded_planes_ = {};
  for (int i = 0; i < count; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    const platform::PicturePlane& plane = picture.planes[slot];
    // The shape expected for this format and picture size decides the texture size; the plane may
    // be larger, and the excess is not uploaded.
    const platform::PicturePlane shape = platform::plane_shape(picture.format, i, picture.width, picture.height);
    const platform::TextureDesc desc{static_cast<std::uint32_t>(shape.width), static_cast<std::uint32_t>(shape.height),
                                     plane_format(picture.format, i)};
    const std::size_t row_bytes = static_cast<std::size_t>(shape.width) * platform::texel_bytes(desc.format);
    if (plane.data == nullptr || plane.width < shape.width || plane.height < shape.height || plane.stride < row_bytes) {
      return err(invalid(kPictureMismatch));
    }
    // The last row counts without its padding, which may not be there to read: 1080 rows of 1920
    // bytes at a stride of 2048 need 2048 * 1079 + 1920 = 2211712 bytes.
    const std::span<const std::uint8_t> bytes(plane.data,
                                              plane.stride * static_cast<std::size_t>(shape.height - 1) + row_bytes);
    // Pictures of unchanged size and format reuse their textures. Otherwise the old texture is
    // released before its successor is created, so a failure leaves the slot empty.
    if (planes_[slot] && planes_[slot]->desc() == desc) {
      device.update_texture(*planes_[slot], {0, 0, desc.width, desc.height}, bytes, plane.stride);
    } else {
      planes_[slot].reset();
      KR_TRY(planes_[slot], device.create_texture(desc, bytes, plane.stride));
    }
  }
  // Planes left from an earlier planar picture must go, because blit takes an empty third slot as
  // the sign to bind the chroma plane there.
  for (int i = count; i < 3; ++i) planes_[static_cast<std::size_t>(i)].reset();
  loaded_ = picture.storage;
  loaded_planes_ = data;
  return {};
}

Result<void, GpuError> VideoPresenter::blit(GpuDevice& device, const DecodedPicture& picture,
                                           platform::GpuBackBuffer& output, ScaleMode mode) {
  if (picture.width <= 0 || picture.height <= 0 || static_cast<std::uint32_t>(picture.width) != input_width_ ||
      static_cast<std::uint32_t>(picture.height) != input_height_) {
    return err(invalid(kPictureMismatch));
  }
  KR_TRY_VOID(load_planes(device, picture));
  KR_TRY(auto view, device.create_render_target_view(output));

  const VideoRects rects = video_rects(mode, input_width_, input_height_, output_width_, output_height_);
  const PixelRect& d = rects.destination;
  // Bars only where the picture leaves some of the target uncovered.
  const bool covers = d.left <= 0 && d.top <= 0 && static_cast<std::int64_t>(d.right) >= view->width() &&
                      static_cast<std::int64_t>(d.bottom) >= view->height();
  // The clear comes before the draw, and also before the early return below, so an empty
  // destination still leaves a black target.
  if (!covers) device.clear(*view, kBackground);
  if (d.right <= d.left || d.bottom <= d.top) return {};

  const PictureConstants constants = constants_for(rects.source, input_width_, input_height_);
  // Written for each draw, since the source rectangle depends on the scaling mode and on both
  // sizes.
  KR_TRY_VOID(device.write_buffer(*constants_, {reinterpret_cast<const std::uint8_t*>(&constants), sizeof constants}));
  device.set_render_target(view.get());
  // The destination may start left of or above the target, so width and height are subtracted in
  // 64 bits, where a negative edge cannot overflow the result.
  device.set_viewport({static_cast<float>(d.left), static_cast<float>(d.top),
                       static_cast<float>(static_cast<std::int64_t>(d.right) - d.left),
                       static_cast<float>(static_cast<std::int64_t>(d.bottom) - d.top)});
  // Nothing is taken over from the previous draw: the overlay painter is created on the same
  // device, so scissor, blending and bindings are all set again here.
  device.set_scissor(std::nullopt);
  device.set_blend(platform::BlendMode::Opaque);
  device.set_input_layout(input_layout_.get());
  device.set_program(programs_[program_index(picture.format, picture.full_range)].get());
  device.set_constant_buffer(0, constants_.get());
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    // An interleaved picture has no third plane; its chroma stands in so every sampler is bound.
    platform::GpuTexture* t = planes_[slot] ? planes_[slot].get() : planes_[1].get();
    device.set_texture(slot, t);
    device.set_sampler(slot, sampler_.get());
  }
  device.set_vertex_buffer(corners_.get());
  device.set_index_buffer(indices_.get());
  device.draw_indexed(6);
  return {};
}

}  // namespace kestrune::render::win

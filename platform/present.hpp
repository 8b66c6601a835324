#pragma once
// Drawing into a window on the GPU, shaped as a device with one immediate
// context and a swap chain on the window: textures, dynamic buffers, shader
// programs compiled from source text, fixed pipeline states, indexed draws,
// clears, presenting without waiting for vertical blank, resizing the
// buffers, and telling a lost device.
//
// Coordinates of viewports and scissor rectangles are in pixels of the
// render target with the origin at its top left; the first row of a
// texture's data is its top row (texture coordinate v = 0).
//
// Real: an OpenGL 3.3 core context through GLX on the X11 window, the
// window's double-buffered drawable as the swap chain, swap interval 0 where
// the server offers a swap control, device loss read from the context's
// reset status where it was made robust. Shader sources are GLSL 3.30.
// Simulated: sim/present.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform {

struct GpuError {
  std::uint32_t code = 0;  // the failing call's code
  std::string message;     // its text

  // "message (0x" eight upper-case hex digits ")".
  std::string to_string() const;
  friend bool operator==(const GpuError&, const GpuError&) = default;
};

inline constexpr std::uint32_t kGpuFailCode = 0x80004005;
inline constexpr std::uint32_t kGpuInvalidArgCode = 0x80070057;
inline constexpr std::uint32_t kGpuOutOfMemoryCode = 0x8007000E;
inline constexpr std::uint32_t kGpuUnsupportedCode = 0x887A0004;
inline constexpr std::uint32_t kGpuDeviceRemovedCode = 0x887A0005;
inline constexpr std::uint32_t kGpuDeviceResetCode = 0x887A0007;

// An X11 window id.
using NativeWindow = std::uint64_t;

enum class TextureFormat : std::uint8_t {
  Rgba8,  // four 8-bit unsigned normalised channels, not sRGB
  R8,     // one 8-bit channel
  Rg8,    // two 8-bit channels
  R16,    // one 16-bit unsigned normalised channel
  Rg16,   // two 16-bit channels
};

int texel_bytes(TextureFormat format);

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TextureFormat format = TextureFormat::Rgba8;
  friend bool operator==(const TextureDesc&, const TextureDesc&) = default;
};

// A box of texels: left, top inclusive; right, bottom exclusive.
struct TexelBox {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};

// A rectangle of render-target pixels: left, top inclusive; right, bottom exclusive.
struct PixelRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct Viewport {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

enum class BufferBinding : std::uint8_t { Vertex, Index, Constant };

enum class BlendMode : std::uint8_t {
  Opaque,              // source replaces destination
  PremultipliedOver,   // source × ONE + destination × (1 − source alpha), for colour and alpha
};

enum class AttributeFormat : std::uint8_t {
  Float2,    // two 32-bit floats
  Unorm8x4,  // four 8-bit unsigned values read as 0..1
};

struct VertexAttribute {
  std::string_view name;  // the vertex shader's input
  AttributeFormat format = AttributeFormat::Float2;
  std::uint32_t offset = 0;
};

// Program sources and what their resources are bound to: the uniform block
// named constant_blocks[i] reads constant-buffer slot i, the sampler
// uniform named textures[i] reads texture and sampler slot i.
struct ShaderSource {
  std::string_view vertex;
  std::string_view fragment;
  std::vector<std::string_view> constant_blocks;
  std::vector<std::string_view> textures;
};

class GpuTexture {
 public:
  virtual ~GpuTexture() = default;
  virtual const TextureDesc& desc() const = 0;
};

class GpuBuffer {
 public:
  virtual ~GpuBuffer() = default;
  virtual BufferBinding binding() const = 0;
  virtual std::uint64_t byte_width() const = 0;
};

class GpuProgram {
 public:
  virtual ~GpuProgram() = default;
};

// How vertices of one stride feed a program's inputs.
class GpuInputLayout {
 public:
  virtual ~GpuInputLayout() = default;
};

// Linear filtering, clamped addressing, one level.
class GpuSampler {
 public:
  virtual ~GpuSampler() = default;
};

// A swap chain's current back buffer.
class GpuBackBuffer {
 public:
  virtual ~GpuBackBuffer() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// A view through which a back buffer is drawn into.
class GpuRenderTargetView {
 public:
  virtual ~GpuRenderTargetView() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

class GpuSwapChain {
 public:
  virtual ~GpuSwapChain() = default;
  // Size of the buffers.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual Result<std::shared_ptr<GpuBackBuffer>, GpuError> back_buffer() = 0;
  // Shows the back buffer at once (no wait for vertical blank).
  virtual Result<void, GpuError> present() = 0;
  // A refused size keeps the buffers as they were.
  virtual Result<void, GpuError> resize_buffers(std::uint32_t width, std::uint32_t height) = 0;
};

// What a device has made so far, for checks that a steady picture allocates nothing.
struct GpuCounters {
  std::uint64_t textures_created = 0;
  std::uint64_t buffers_created = 0;
};

// The device with its immediate context. Objects it makes may outlive it;
// they are then released with the last of them.
class GpuDevice {
 public:
  virtual ~GpuDevice() = default;

  // The reason the device was lost; nothing while it works.
  virtual std::optional<GpuError> removed_reason() = 0;
  // The largest width or height of a texture or a swap chain.
  virtual std::uint32_t max_texture_size() const = 0;
  virtual GpuCounters counters() const = 0;

  virtual Result<std::unique_ptr<GpuSwapChain>, GpuError> create_swap_chain(NativeWindow window, std::uint32_t width,
                                                                            std::uint32_t height) = 0;
  virtual Result<std::unique_ptr<GpuRenderTargetView>, GpuError> create_render_target_view(GpuBackBuffer& buffer) = 0;

  // `data` holds the rows, `row_pitch` bytes apart; empty leaves the texels undefined.
  virtual Result<std::unique_ptr<GpuTexture>, GpuError> create_texture(const TextureDesc& desc,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::size_t row_pitch) = 0;
  // Replaces the texels of `box`, which must lie inside the texture.
  virtual void update_texture(GpuTexture& texture, const TexelBox& box, std::span<const std::uint8_t> data,
                              std::size_t row_pitch) = 0;
  // A dynamic buffer the CPU writes, its contents undefined.
  virtual Result<std::unique_ptr<GpuBuffer>, GpuError> create_buffer(BufferBinding binding,
                                                                     std::uint64_t byte_width) = 0;
  // Discards the buffer's contents and writes `data` from its start; more
  // bytes than the buffer holds are an invalid argument.
  virtual Result<void, GpuError> write_buffer(GpuBuffer& buffer, std::span<const std::uint8_t> data) = 0;
  virtual Result<std::unique_ptr<GpuProgram>, GpuError> create_program(const ShaderSource& source) = 0;
  // Each attribute must name an input of the program's vertex shader.
  virtual Result<std::unique_ptr<GpuInputLayout>, GpuError> create_input_layout(
      GpuProgram& program, std::span<const VertexAttribute> attributes, std::uint32_t stride) = 0;
  virtual Result<std::unique_ptr<GpuSampler>, GpuError> create_sampler() = 0;

  // Pipeline state of the immediate context; objects bound must stay alive
  // until they are replaced or the last draw that uses them is made.
  virtual void set_render_target(GpuRenderTargetView* view) = 0;
  virtual void set_viewport(const Viewport& viewport) = 0;
  // Nothing: no scissor test.
  virtual void set_scissor(const std::optional<PixelRect>& rect) = 0;
  virtual void set_blend(BlendMode mode) = 0;
  virtual void set_program(GpuProgram* program) = 0;
  virtual void set_input_layout(GpuInputLayout* layout) = 0;
  virtual void set_constant_buffer(std::uint32_t slot, GpuBuffer* buffer) = 0;
  virtual void set_texture(std::uint32_t slot, GpuTexture* texture) = 0;
  virtual void set_sampler(std::uint32_t slot, GpuSampler* sampler) = 0;
  virtual void set_vertex_buffer(GpuBuffer* buffer) = 0;
  // 32-bit indices.
  virtual void set_index_buffer(GpuBuffer* buffer) = 0;
  // A triangle list of `index_count` indices from the start of the index buffer.
  virtual void draw_indexed(std::uint32_t index_count) = 0;
  // Fills the whole target, whatever the scissor says.
  virtual void clear(GpuRenderTargetView& view, const std::array<float, 4>& rgba) = 0;

  // Waits until everything asked of the device so far, presents included,
  // has reached the window.
  virtual void finish() = 0;
};

// Makes devices for windows.
class GpuSystem {
 public:
  virtual ~GpuSystem() = default;
  // A device that can draw into `window` (and windows like it).
  virtual Result<std::unique_ptr<GpuDevice>, GpuError> create_device(NativeWindow window) = 0;
};

// This machine's GPU: OpenGL through GLX on the display named by DISPLAY.
GpuSystem& os_gpu();

}  // namespace kestrune::platform

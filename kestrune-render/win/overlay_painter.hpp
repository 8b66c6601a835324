#pragma once
// The overlay's painter: keeps the toolkit's textures on the GPU and draws
// its clipped meshes over the video in the back buffer, premultiplied
// source-over, with one shared vertex and index buffer that grow by powers
// of two and never shrink, so a steady overlay allocates nothing per frame.
// Main thread only, between the video and the present.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "kestrune-render/win/overlay_mesh.hpp"
#include "platform/present.hpp"

namespace kestrune::render::win {

using platform::GpuDevice;
using platform::GpuError;

inline constexpr std::size_t kMaxImageWidth = 0x3FFFFFFF;
inline constexpr std::uint64_t kMinVertexCapacity = 1024;
inline constexpr std::uint64_t kMinIndexCapacity = 2048;
// From these capacities on, the byte width would not fit 32 bits.
inline constexpr std::uint64_t kVertexCapacityLimit = 214748365;
inline constexpr std::uint64_t kIndexCapacityLimit = 1ull << 30;
inline constexpr std::uint64_t kVertexBytes = sizeof(OverlayVertex);
inline constexpr std::uint64_t kIndexBytes = 4;
inline constexpr std::uint64_t kConstantsBytes = 16;

inline constexpr std::string_view kBadImage = "the image is empty, too wide, or shorter than its size";
inline constexpr std::string_view kTooManyVertices = "too many vertices or indices for one buffer";

// The capacity a buffer grows to for `count` elements: the smallest power
// of two that holds them, at least `minimum`; nothing from `limit` on.
std::optional<std::uint64_t> buffer_capacity(std::uint64_t count, std::uint64_t minimum, std::uint64_t limit);

// A font texel: a = c^0.55 × 255 + 0.5, clamped to 0..255 and truncated.
std::uint8_t font_texel(float coverage);

class OverlayPainter {
 public:
  static Result<OverlayPainter, GpuError> create(GpuDevice& device);

  // Every `set` entry in order, then every `free` entry. A whole texture
  // that is empty, wider than kMaxImageWidth or shorter than its size ends
  // the update with an invalid-argument error: earlier entries stay
  // applied, the rest and the frees are skipped. A patch of an unknown
  // texture, or one that does not lie inside it, is ignored.
  Result<void, GpuError> update_textures(GpuDevice& device, const TexturesDelta& delta);

  Result<void, GpuError> paint(GpuDevice& device, platform::GpuRenderTargetView& target, std::uint32_t width,
                               std::uint32_t height, float pixels_per_point,
                               std::span<const ClippedPrimitive> primitives);

  const platform::GpuTexture* texture(TextureId id) const;
  std::size_t texture_count() const { return textures_.size(); }
  // 0 before the first draw.
  std::uint64_t vertex_capacity() const { return vertex_.capacity; }
  std::uint64_t index_capacity() const { return index_.capacity; }
  const platform::GpuBuffer* vertex_buffer() const { return vertex_.buffer.get(); }
  const platform::GpuBuffer* index_buffer() const { return index_.buffer.get(); }

 private:
  struct BufferSlot {
    std::unique_ptr<platform::GpuBuffer> buffer;
    std::uint64_t capacity = 0;
  };
  OverlayPainter() = default;

  std::unique_ptr<platform::GpuProgram> program_;
  std::unique_ptr<platform::GpuInputLayout> input_layout_;
  std::unique_ptr<platform::GpuSampler> sampler_;
  std::unique_ptr<platform::GpuBuffer> constant_buffer_;
  std::unordered_map<TextureId, std::unique_ptr<platform::GpuTexture>> textures_;
  BufferSlot vertex_;
  BufferSlot index_;
};

}  // namespace kestrune::render::win

#pragma once
// Surfaces of the host-memory device, shared by the device (encoder_host.cpp)
// and the libavcodec encoder (encoder_libav.cpp), which takes its NV12
// surface by reference instead of copying it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/encoder_devices.hpp"

struct AVFrame;

namespace kestrune::platform::encoder::host {

// A BGRA or NV12 surface held as a libavutil frame.
class HostTexture final : public Texture {
 public:
  // Null with the error when the frame cannot be allocated.
  static Result<std::shared_ptr<HostTexture>, GraphicsError> create(const TextureDesc& desc);
  ~HostTexture() override;
  HostTexture(const HostTexture&) = delete;
  HostTexture& operator=(const HostTexture&) = delete;

  TextureDesc desc() const override { return desc_; }
  AVFrame* frame() { return frame_; }
  // Makes the frame writable again when the encoder still holds it.
  bool make_writable();

 private:
  HostTexture(const TextureDesc& desc, AVFrame* frame) : desc_(desc), frame_(frame) {}
  TextureDesc desc_;
  AVFrame* frame_;
};

// The pixels of a BGRA surface of either kind.
struct BgraPlane {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Nothing when the surface is not BGRA or its memory is shorter than its size says.
std::optional<BgraPlane> bgra_plane(Texture& texture);

}  // namespace kestrune::platform::encoder::host

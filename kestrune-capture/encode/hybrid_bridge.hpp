#pragma once
// Frames of a capture device on another vendor's adapter, carried to the
// encoder's device: copied into a staging surface on the capture device,
// read back, and uploaded into a surface on the encoder's device.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::encode {

inline constexpr std::string_view kStagingError = "CreateTexture2D(AMD staging): {}";
inline constexpr std::string_view kStagingNull = "AMD staging texture null";
inline constexpr std::string_view kUploadError = "CreateTexture2D(NVIDIA BGRA): {}";
inline constexpr std::string_view kUploadNull = "NVIDIA BGRA null";
inline constexpr std::string_view kStagingMapError = "Map(amd_staging): {}";

struct HybridBridge {
  std::shared_ptr<platform::encoder::Device> capture_device;
  std::shared_ptr<platform::encoder::DeviceContext> capture_context;
  std::shared_ptr<platform::encoder::Texture> staging;  // on the capture device, CPU-readable
  std::shared_ptr<platform::encoder::DeviceContext> copy_context;  // the capture context again, for the copy
  std::shared_ptr<platform::encoder::Texture> upload;  // on the encoder's device

  // Both surfaces of the source size.
  static Result<HybridBridge, std::string> create(const platform::encoder::DevicePair& capture,
                                                  platform::encoder::Device& nvidia, std::uint32_t width,
                                                  std::uint32_t height);

  // The frame on the encoder's device: the upload surface.
  Result<platform::encoder::Texture*, std::string> copy(platform::encoder::Texture& captured,
                                                        platform::encoder::DeviceContext& nvidia_context);

  void release_textures();
  void release_capture();
};

}  // namespace kestrune::capture::encode

/*
 * Carries frames from one graphics device to another through CPU memory. The bridge makes a
 * readable staging texture on the capture device and an upload texture on the encoder's device,
 * and each copy passes through both and hands back the same upload texture. Releasing is split in
 * two, so the caller can drop other device objects between the steps.
 */
#include "kestrune-capture/encode/hybrid_bridge.hpp"

#include <fmt/format.h>

namespace kestrune::capture::encode {

namespace pe = platform::encoder;

Result<HybridBridge, std::string> HybridBridge::create(const pe::DevicePair& capture, pe::Device& nvidia,
                                                       std::uint32_t width, std::uint32_t height) {
  pe::TextureDesc staging;
  staging.width = width;
  staging.height = height;
  staging.format = pe::TextureFormat::Bgra8;
  staging.usage = pe::TextureUsage::Staging;
  staging.cpu_access = pe::kCpuAccessRead;
  auto s = capture.device->create_texture(staging);
  if (!s) return err(fmt::format(fmt::runtime(kStagingError), s.error().to_string()));
  if (!*s) return err(std::string(kStagingNull));

  pe::TextureDesc upload;
  upload.width = width;
  upload.height = height;
  upload.format = pe::TextureFormat::Bgra8;
  upload.usage = pe::TextureUsage::Default;
  upload.bind_flags = pe::kBindShaderResource | pe::kBindRenderTarget;
  auto u = nvidia.create_texture(upload);
  if (!u) return err(fmt::format(fmt::runtime(kUploadError), u.error().to_string()));
  if (!*u) return err(std::string(kUploadNull));

  HybridBridge b;
  b.capture_device = capture.device;
  b.capture_context = capture.context;
  b.staging = std::move(s).value();
  b.copy_context = capture.context;
  b.upload = std::move(u).value();
  return b;
}

Result<pe::Texture*, std::string> HybridBridge::copy(pe::Texture& captured, pe::DeviceContext& nvidia_context) {
  copy_context->copy_resource(*staging, captured);
  // Waits for the copy.
  auto mapped = copy_context->map_read(*staging);
  if (!mapped) return err(fmt::format(fmt::runtime(kStagingMapError), mapped.error().to_string()));
  // The mapped row pitch may exceed width × 4, so it is passed along. The mapped memory is
  // readable only until unmap, which therefore follows the upload.
  nvidia_context.update_subresource(*upload, mapped->data, mapped->row_pitch, 0);
  copy_context->unmap(*staging);
  return upload.get();
}

void HybridBridge::release_textures() {
  staging.reset();
  upload.reset();
}

// copy_context still holds the capture context after this; it goes with the bridge itself.
void HybridBridge::release_capture() {
  capture_context.reset();
  capture_device.reset();
}

}  // namespace kestrune::capture::encode

#pragma once
// The graphics side of the encoder, shaped after what the encoder path
// expects of it: the machine's adapters (description, vendor, flags), a
// device made on one with its immediate context, surfaces (textures) made
// on a device, copies, maps and uploads between them, and a video processor
// that converts a BGRA surface into the encoder's NV12 surface, scaled to
// the encode size and turned upright.
//
// Real (linux/encoder_host.cpp): capture images are system memory, so there
// is one adapter, the host's memory, which the encoder reads directly (its
// adapter entry carries the encoder's vendor id, kEncoderVendorId, so the
// encoder finds it; its device names no vendor, since none is there, and
// says that the encoder reads it directly, so no bridge is made);
// the video processor is libswscale at BT.601 limited range, our own code
// turning the picture before it scales. Simulated: sim/encoder_devices.hpp,
// any adapter list and every failure.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace kestrune::platform::encoder {

// The vendor whose adapters run the encoder.
inline constexpr std::uint32_t kEncoderVendorId = 0x10DE;

inline constexpr std::uint32_t kGraphicsNotFound = 0x887A0002;
inline constexpr std::uint32_t kGraphicsNoInterface = 0x80004002;
inline constexpr std::uint32_t kGraphicsPointer = 0x80004003;
inline constexpr std::uint32_t kGraphicsFail = 0x80004005;
inline constexpr std::uint32_t kGraphicsInvalidArg = 0x80070057;
inline constexpr std::uint32_t kGraphicsOutOfMemory = 0x8007000E;

// A failed graphics call: its code and the system's text for it.
struct GraphicsError {
  std::uint32_t code = 0;
  std::string message;

  // "message (0x" eight upper-case hex digits ")".
  std::string to_string() const;
  friend bool operator==(const GraphicsError&, const GraphicsError&) = default;
};

// The system's text for a code (for the codes above; others read "error").
GraphicsError graphics_error(std::uint32_t code);

enum class TextureFormat : std::uint8_t { Bgra8, Nv12 };
enum class TextureUsage : std::uint8_t { Default, Staging };

inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  std::uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::Bgra8;
  TextureUsage usage = TextureUsage::Default;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access = 0;
  std::uint32_t misc_flags = 0;
  friend bool operator==(const TextureDesc&, const TextureDesc&) = default;
};

class Texture {
 public:
  virtual ~Texture() = default;
  virtual TextureDesc desc() const = 0;
};

// A captured BGRA image in system memory, borrowed: every capture source
// here gives one. Keep one object per capture buffer and point it at the
// current pixels; the encoder recognises a surface by its object.
class ImageTexture final : public Texture {
 public:
  ImageTexture() = default;
  ImageTexture(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
               std::size_t stride = 0) {
    set(pixels, width, height, stride);
  }
  // `stride` 0: rows without padding.
  void set(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::size_t stride = 0) {
    pixels_ = pixels;
    width_ = width;
    height_ = height;
    stride_ = stride != 0 ? stride : std::size_t{width} * 4;
  }
  TextureDesc desc() const override {
    TextureDesc d;
    d.width = width_;
    d.height = height_;
    return d;
  }
  std::span<const std::uint8_t> pixels() const { return pixels_; }
  std::size_t stride() const { return stride_; }

 private:
  std::span<const std::uint8_t> pixels_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t stride_ = 0;
};

struct MappedTexture {
  const std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

enum class VideoRotation : std::uint8_t { Identity = 0, Rotate90 = 1, Rotate180 = 2, Rotate270 = 3 };

// What the processor is made for.
struct VideoContentDesc {
  bool progressive = true;
  std::uint32_t input_rate_num = 60;
  std::uint32_t input_rate_den = 1;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_rate_num = 60;
  std::uint32_t output_rate_den = 1;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool playback_normal = true;
  friend bool operator==(const VideoContentDesc&, const VideoContentDesc&) = default;
};

class VideoProcessorEnumerator {
 public:
  virtual ~VideoProcessorEnumerator() = default;
};
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
};
class VideoOutputView {
 public:
  virtual ~VideoOutputView() = default;
};
class VideoInputView {
 public:
  virtual ~VideoInputView() = default;
};

// Creation calls may answer success with nothing, which callers check.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual Result<std::shared_ptr<VideoProcessorEnumerator>, GraphicsError> create_video_processor_enumerator(
      const VideoContentDesc& desc) = 0;
  virtual Result<std::shared_ptr<VideoProcessor>, GraphicsError> create_video_processor(
      VideoProcessorEnumerator& enumerator, std::uint32_t rate_conversion_index) = 0;
  // A view of mip slice 0 of the NV12 surface.
  virtual Result<std::shared_ptr<VideoOutputView>, GraphicsError> create_output_view(
      Texture& texture, VideoProcessorEnumerator& enumerator) = 0;
  // A view of mip slice 0, array slice 0 of an input surface.
  virtual Result<std::shared_ptr<VideoInputView>, GraphicsError> create_input_view(
      Texture& texture, VideoProcessorEnumerator& enumerator) = 0;
};

class VideoContext {
 public:
  virtual ~VideoContext() = default;
  virtual void set_stream_rotation(VideoProcessor& processor, std::uint32_t stream, bool enable,
                                   VideoRotation rotation) = 0;
  // One enabled stream (output index 0, input frame 0, no past or future
  // frames) into output frame `output_frame`: the whole input scaled to the
  // whole output.
  virtual Result<void, GraphicsError> blt(VideoProcessor& processor, VideoOutputView& output,
                                          std::uint32_t output_frame, VideoInputView& input) = 0;
};

// A device's immediate context.
class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  virtual void copy_resource(Texture& destination, Texture& source) = 0;
  // Subresource 0 for reading; waits for copies into it to finish.
  virtual Result<MappedTexture, GraphicsError> map_read(Texture& texture) = 0;
  virtual void unmap(Texture& texture) = 0;
  // The whole subresource 0 from memory.
  virtual void update_subresource(Texture& destination, const std::uint8_t* data, std::uint32_t row_pitch,
                                  std::uint32_t depth_pitch) = 0;
  virtual Result<std::shared_ptr<VideoContext>, GraphicsError> query_video_context() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The PCI vendor of the adapter behind the device; nothing when it cannot be
  // read or there is no adapter (host memory).
  virtual std::optional<std::uint32_t> adapter_vendor() = 0;
  // Whether the encoder reads this device's surfaces as they are, without a
  // bridge to a device of its own: those of its vendor's adapters.
  virtual bool encoder_reads_directly() { return adapter_vendor() == kEncoderVendorId; }
  virtual Result<std::shared_ptr<Texture>, GraphicsError> create_texture(const TextureDesc& desc) = 0;
  virtual Result<std::shared_ptr<VideoDevice>, GraphicsError> query_video_device() = 0;
};

struct DevicePair {
  std::shared_ptr<Device> device;
  std::shared_ptr<DeviceContext> context;
};

inline constexpr std::uint32_t kAdapterFlagSoftware = 0x2;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateDeviceVideoSupport = 0x800;
enum class FeatureLevel : std::uint32_t { Level11_0 = 0xB000, Level11_1 = 0xB100 };

struct AdapterDesc {
  std::array<char16_t, 128> description{};  // UTF-16, up to the first NUL
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t flags = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<AdapterDesc, GraphicsError> desc() = 0;
};

struct CreateDeviceArgs {
  std::uint32_t flags = 0;
  std::array<FeatureLevel, 2> feature_levels{FeatureLevel::Level11_1, FeatureLevel::Level11_0};
};

class GraphicsFactory {
 public:
  virtual ~GraphicsFactory() = default;
  // kGraphicsNotFound past the last adapter.
  virtual Result<std::shared_ptr<Adapter>, GraphicsError> enum_adapter(std::uint32_t index) = 0;
  // A device on the adapter; either half of the pair may be null on success.
  virtual Result<DevicePair, GraphicsError> create_device(Adapter& adapter, const CreateDeviceArgs& args) = 0;
};

class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;
  virtual Result<std::shared_ptr<GraphicsFactory>, GraphicsError> create_factory() = 0;
};

// This machine's adapters (here: the host's memory).
GraphicsSystem& os_graphics();
// The device capture images live on: the host's memory. One per call.
DevicePair host_memory_device();

}  // namespace kestrune::platform::encoder

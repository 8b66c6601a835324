#pragma once
// The per-frame conversion of a captured BGRA surface into the encoder's
// NV12 surface: scaled from the source size to the encode size, turned by
// the build's rotation (set once per encoder), the views kept from frame to
// frame.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "kestrune-capture/encode/hybrid_bridge.hpp"
#include "platform/encoder_devices.hpp"

namespace kestrune::capture::encode::vp {

inline constexpr std::string_view kEnumeratorError = "CreateVideoProcessorEnumerator: {}";
inline constexpr std::string_view kProcessorError = "CreateVideoProcessor: {}";
inline constexpr std::string_view kNv12Error = "CreateTexture2D(NV12): {}";
inline constexpr std::string_view kNv12Null = "CreateTexture2D(NV12) returned null";
inline constexpr std::string_view kOutputViewError = "CreateVideoProcessorOutputView: {}";
inline constexpr std::string_view kOutputViewNull = "null output view";
inline constexpr std::string_view kInputViewError = "CreateVideoProcessorInputView: {}";
inline constexpr std::string_view kInputViewNull = "null input view";
inline constexpr std::string_view kBltError = "VideoProcessorBlt: {}";

struct Processor {
  std::shared_ptr<platform::encoder::VideoProcessorEnumerator> enumerator;
  std::shared_ptr<platform::encoder::VideoProcessor> processor;
};

// Progressive input at 60/1 of the source size, output at 60/1 of the encode size.
Result<Processor, std::string> create_processor(platform::encoder::VideoDevice& device, std::uint32_t source_width,
                                                std::uint32_t source_height, std::uint32_t encode_width,
                                                std::uint32_t encode_height);

Result<std::shared_ptr<platform::encoder::Texture>, std::string> create_nv12_texture(platform::encoder::Device& device,
                                                                                     std::uint32_t encode_width,
                                                                                     std::uint32_t encode_height);

// What the conversion keeps for the encoder's life.
struct ProcessorState {
  std::shared_ptr<platform::encoder::VideoDevice> video_device;
  std::shared_ptr<platform::encoder::VideoContext> video_context;
  Processor objects;
  std::shared_ptr<platform::encoder::Texture> nv12;
  std::shared_ptr<platform::encoder::VideoOutputView> output_view;
  std::shared_ptr<platform::encoder::VideoInputView> input_view;
  const platform::encoder::Texture* input_texture = nullptr;  // the surface input_view was made for
  std::uint32_t rotation = 0;
  bool rotation_applied = false;
};

platform::encoder::VideoRotation rotation_of(std::uint32_t degrees);

// One frame into the NV12 surface; in hybrid mode over the bridge first.
Result<void, std::string> convert(ProcessorState& state, HybridBridge* bridge,
                                  platform::encoder::DeviceContext* nvidia_context, platform::encoder::Texture& input);

}  // namespace kestrune::capture::encode::vp

#pragma once
// The parameters of one encoder, filled by the capture run's build.

#include <cstdint>
#include <string>

#include "kestrune-capture/capture/capture_config.hpp"
#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::capture::encode {

using core::pipeline::VideoCodec;

struct EncoderParams {
  std::string dest;              // the RTP destination, "rtp://" host ":" port
  std::uint32_t width = 0;       // the encode size in the captured image's orientation
  std::uint32_t height = 0;      // (the encoder swaps it for 90 and 270 degrees)
  std::uint32_t source_width = 0;  // the captured image's size; below 2: the encode size
  std::uint32_t source_height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t rotation = 0;  // degrees the picture is turned by: 0, 90, 180 or 270
  bool low_latency = false;
  bool intra_refresh = false;
  VideoCodec codec = VideoCodec::H264;
};

// A build's parameters: the run's destination, options and codec, its rate
// (at least 1), and the sizes, rotation and bitrate (at least 1) the build
// settled on.
EncoderParams encoder_params(const CaptureConfig& config, std::uint32_t width, std::uint32_t height,
                             std::uint32_t source_width, std::uint32_t source_height, std::uint32_t rotation,
                             std::uint32_t bitrate_kbps);

}  // namespace kestrune::capture::encode

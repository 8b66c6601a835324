/*
 * Gathers the run's settings and one build's sizes, rotation and bitrate into a single record,
 * copying the values unchanged apart from two lower bounds.
 */
#include "kestrune-capture/encode/encoder_params.hpp"

#include <algorithm>

namespace kestrune::capture::encode {

EncoderParams encoder_params(const CaptureConfig& config, std::uint32_t width, std::uint32_t height,
                             std::uint32_t source_width, std::uint32_t source_height, std::uint32_t rotation,
                             std::uint32_t bitrate_kbps) {
  EncoderParams p;
  p.dest = config.dest;
  p.width = width;
  p.height = height;
  p.source_width = source_width;
  p.source_height = source_height;
  // An fps or bitrate of 0 is raised to 1, so neither leaves here as 0.
  p.fps = std::max<std::uint32_t>(1, config.fps);
  p.bitrate_kbps = std::max<std::uint32_t>(1, bitrate_kbps);
  p.rotation = rotation;
  p.low_latency = config.low_latency;
  p.intra_refresh = config.intra_refresh;
  p.codec = config.codec;
  return p;
}

}  // namespace kestrune::capture::encode

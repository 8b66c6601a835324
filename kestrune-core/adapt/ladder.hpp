#pragma once
// Operating points: resolution and frame rate with the smallest bitrate each
// deserves, most demanding first. Below a point's minimum the stream looks
// better one step down.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::core::adapt {

struct OperatingPoint {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t min_kbps = 0;
  friend bool operator==(const OperatingPoint&, const OperatingPoint&) = default;
};

// Never empty; index 0 is the stream's own size (1920 × 1080 at 60 when 0 is given).
using Ladder = std::vector<OperatingPoint>;

inline constexpr std::string_view kCodecHevcName = "hevc";

// "hevc" and "h265" in any case are HEVC, "av1" is AV1, anything else H.264.
pipeline::VideoCodec codec_class(std::string_view codec_name);

// The bitrate factor of a codec class, a single-precision value widened.
double codec_factor(pipeline::VideoCodec codec);

Ladder build_ladder(pipeline::VideoCodec codec, std::uint32_t width, std::uint32_t height,
                    std::uint32_t fps, bool high_rate);

// Index of the first point whose minimum is at most rate × factor, else the last point.
std::size_t first_point_within(const Ladder& ladder, std::uint32_t rate_kbps, double factor);
// The same in single precision (the re-selection when the points are unfrozen).
std::size_t first_point_within(const Ladder& ladder, std::uint32_t rate_kbps, float factor);

}  // namespace kestrune::core::adapt

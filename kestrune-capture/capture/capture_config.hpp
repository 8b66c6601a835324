#pragma once
// The parameters of one capture-and-encode run, copied into the run and
// never changed while it lasts.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::capture {

using core::pipeline::VideoCodec;

// An X11 window id.
using WindowId = std::uint64_t;

struct CaptureConfig {
  std::optional<WindowId> window;  // present: capture this window; absent: a display output
  std::string dest;                // "rtp://" host ":" port, resolved by the encoder
  std::uint32_t width = 0;         // 0: the source's size
  std::uint32_t height = 0;
  std::uint32_t fps = 0;           // 0 counts as 1
  std::uint32_t bitrate_kbps = 0;  // 0 counts as 1
  std::uint32_t output_idx = 0;    // numbered as the output list numbers them
  bool low_latency = false;
  bool intra_refresh = false;
  bool draw_mouse = false;  // window capture ignores it
  VideoCodec codec = VideoCodec::H264;
};

}  // namespace kestrune::capture

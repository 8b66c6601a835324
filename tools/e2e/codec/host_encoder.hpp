#pragma once
// The host's software H.264 encoding on this road, in process: the settings
// are read from the host's own ffmpeg command line for the stream (the
// x11grab + libx264 one the argument builders make), and applied to a
// libavcodec encoder the way ffmpeg applies them. Pictures are converted from
// BGRX as ffmpeg converts its x11grab frames (libswscale, bicubic, BT.601).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e {

// What the viewer asks for and the host encodes.
struct StreamShape {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 4000;
  bool low_latency = false;  // the request's latency preset (game mode)
};

struct EncoderSettings {
  std::string encoder;                                        // "libx264"
  std::vector<std::pair<std::string, std::string>> options;  // encoder options, in command-line order
  std::string pix_fmt;
  std::string arguments;  // the command line's encoder part, for people to read
};

Result<EncoderSettings, std::string> host_encoder_settings(const StreamShape& shape);

class HostEncoder {
 public:
  static Result<std::unique_ptr<HostEncoder>, std::string> open(const EncoderSettings& settings,
                                                                const StreamShape& shape);
  ~HostEncoder();
  HostEncoder(const HostEncoder&) = delete;
  HostEncoder& operator=(const HostEncoder&) = delete;

  // Converts a picture of the stream's size into the encoder's input.
  Result<void, std::string> load(PixelView picture);
  // Encodes the loaded picture: what the encoder gives for it (Annex B;
  // empty when it holds the picture back).
  Result<Bytes, std::string> encode();

 private:
  struct State;
  explicit HostEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::tools::e2e

#pragma once
// The numbers an encoder is built with, and its configuration record made
// from the preset configuration the table answers.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrune-capture/encode/encoder_params.hpp"
#include "platform/encoder.hpp"

namespace kestrune::capture::encode::nvenc {

inline constexpr std::string_view kIdrSecondsEnv = "KESTRUNE_IDR_SEC";
constexpr std::uint32_t kDefaultIdrSeconds = 10;

// The sizes and rate of a build: even encode sizes of at least 2 (turned for
// 90 and 270 degrees), the source size (the encode size when unknown), fps
// at least 1.
struct EncodeGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t fps = 1;
};
EncodeGeometry encode_geometry(const EncoderParams& params);

// KESTRUNE_IDR_SEC: an unsigned 32-bit decimal with an optional leading "+";
// unset, invalid, overflowing or 0 gives 10.
std::uint32_t idr_seconds(std::optional<std::string_view> text);

// Derived from the rate, the bitrate and the key picture period.
struct RateNumbers {
  std::uint32_t gop = 1;             // max(1, fps × seconds), saturating
  std::uint32_t bitrate = 0;         // kbit/s × 1000, saturating
  std::uint32_t vbv = 0;             // one frame's bits
  std::uint32_t refresh_period = 0;  // fps
  std::uint32_t refresh_count = 1;   // max(1, fps / 2)
};
RateNumbers rate_numbers(std::uint32_t fps, std::uint32_t bitrate_kbps, std::uint32_t idr_seconds);
// kbit/s × 1000 bit/s, 0xFFFFFFFF when it does not fit.
std::uint32_t bits_per_second(std::uint32_t kbps);

// Codec, preset, tuning and profile of a build.
struct CodecChoice {
  platform::encoder::Guid codec;
  platform::encoder::Guid preset;
  platform::encoder::TuningInfo tuning = platform::encoder::TuningInfo::LowLatency;
  platform::encoder::Guid profile;
};
CodecChoice codec_choice(VideoCodec codec, bool low_latency);

// The preset's configuration with our changes; every other field stays.
platform::encoder::EncodeConfig encode_config(const platform::encoder::EncodeConfig& preset,
                                              const CodecChoice& choice, VideoCodec codec, const RateNumbers& numbers,
                                              bool intra_refresh);

// The initialize parameters pointing at `config`.
platform::encoder::InitializeParams initialize_params(const CodecChoice& choice, const EncodeGeometry& geometry,
                                                      platform::encoder::EncodeConfig* config);

}  // namespace kestrune::capture::encode::nvenc

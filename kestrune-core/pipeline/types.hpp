#pragma once
// What the ffmpeg roads of the host are described with: the encoder family,
// the capture input, the GOP mode, one capture-and-encode request, and a
// built command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::core::pipeline {

// The encoder family, one byte wherever it is stored or sent.
enum class EncoderBackend : std::uint8_t {
  Auto = 0,
  Nvenc = 1,
  Amf = 2,
  Vaapi = 3,
  Qsv = 4,
  VideoToolbox = 5,
  Vulkan = 6,
  MediaFoundation = 7,
  Rkmpp = 8,
  Software = 9,
};

inline constexpr EncoderBackend kEncoderBackends[] = {
    EncoderBackend::Auto,   EncoderBackend::Nvenc,        EncoderBackend::Amf,
    EncoderBackend::Vaapi,  EncoderBackend::Qsv,          EncoderBackend::VideoToolbox,
    EncoderBackend::Vulkan, EncoderBackend::MediaFoundation, EncoderBackend::Rkmpp,
    EncoderBackend::Software};

// "nvenc": the serialised form.
std::string_view wire_name(EncoderBackend backend);
// "Nvenc": what log records show.
std::string_view log_name(EncoderBackend backend);
// "NVIDIA NVENC": what people see.
std::string_view display_name(EncoderBackend backend);
// The ffmpeg encoder of the family for the codec ("hevc_nvenc"); none for
// Auto, and for AV1 on VideoToolbox and Rkmpp.
std::optional<std::string_view> encoder_name(EncoderBackend backend, VideoCodec codec);

// How ffmpeg captures the screen, one byte. The device set-up also serves
// the encoder probe, which captures nothing (the byte 255 there).
enum class CaptureKind : std::uint8_t { X11grab = 0, Kmsgrab = 1, Gdigrab = 2, Ddagrab = 3, AvFoundation = 4 };

// "X11grab": what log records show.
std::string_view log_name(CaptureKind capture);

// Also the loss recovery of the viewer's stream request and statistics.
enum class GopMode : std::uint8_t { normal = 0, short_gop = 1, intra_refresh = 2 };

struct CaptureOffset {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const CaptureOffset&, const CaptureOffset&) = default;
};

// A part of the screen, for the grabbers that take one (Gdigrab, X11grab).
struct CaptureRegion {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<CaptureOffset> offset;
  friend bool operator==(const CaptureRegion&, const CaptureRegion&) = default;
};

// One capture-and-encode process.
struct VideoEncodeRequest {
  std::string input;         // X11grab: the display; Kmsgrab: the DRM device; AvFoundation: the device
  std::string vaapi_device;  // the render device of the Vaapi backend
  std::string dest;          // the RTP destination URL
  std::optional<CaptureRegion> region;
  std::uint32_t width = 0;  // output size
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t output_idx = 0;  // the display Ddagrab captures
  bool low_latency = false;
  // Ddagrab with Nvenc: frames stay on the GPU and are scaled there (zero copy).
  bool gpu_scale = false;
  bool hdr = false;     // 10-bit output
  bool yuv444 = false;  // 4:4:4 chroma
  VideoCodec codec = VideoCodec::H264;
  GopMode gop_mode = GopMode::normal;
  CaptureKind capture = CaptureKind::X11grab;
  EncoderBackend backend = EncoderBackend::Auto;
  friend bool operator==(const VideoEncodeRequest&, const VideoEncodeRequest&) = default;
};

inline constexpr std::string_view kFfmpegProgram = "ffmpeg";

// An argument vector: each element is one argument as the program receives
// it, never joined into a shell line.
using ArgList = std::vector<std::string>;

struct Command {
  std::string program{kFfmpegProgram};
  ArgList args;
  friend bool operator==(const Command&, const Command&) = default;
};

}  // namespace kestrune::core::pipeline

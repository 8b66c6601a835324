/*
 * Maps the one-byte enums to their texts and to ffmpeg encoder names through constant tables
 * indexed by the enum's value. The backend lookups share row(), so they agree on how an
 * out-of-range value is read. The returned views point at string literals and stay valid for the
 * life of the program.
 */
#include "kestrune-core/pipeline/types.hpp"

#include <array>
#include <cstddef>

namespace kestrune::core::pipeline {
namespace {

struct BackendRow {
  std::string_view wire;
  std::string_view log;
  std::string_view display;
  // H.264, HEVC, AV1; empty where the family has no encoder.
  std::array<std::string_view, 3> encoders;
};

// Rows must stay in the order of EncoderBackend's values: Qsv is 4 and therefore reads the fifth
// row. A new backend needs its row at the matching place.
constexpr std::array<BackendRow, 10> kBackends = {{
    {"auto", "Auto", "Auto", {"", "", ""}},
    {"nvenc", "Nvenc", "NVIDIA NVENC", {"h264_nvenc", "hevc_nvenc", "av1_nvenc"}},
    {"amf", "Amf", "AMD AMF", {"h264_amf", "hevc_amf", "av1_amf"}},
    {"vaapi", "Vaapi", "VA-API", {"h264_vaapi", "hevc_vaapi", "av1_vaapi"}},
    {"qsv", "Qsv", "Intel QuickSync", {"h264_qsv", "hevc_qsv", "av1_qsv"}},
    {"videotoolbox", "VideoToolbox", "Apple VideoToolbox", {"h264_videotoolbox", "hevc_videotoolbox", ""}},
    {"vulkan", "Vulkan", "Vulkan", {"h264_vulkan", "hevc_vulkan", "av1_vulkan"}},
    {"mediafoundation", "MediaFoundation", "Media Foundation", {"h264_mf", "hevc_mf", "av1_mf"}},
    {"rkmpp", "Rkmpp", "Rockchip MPP", {"h264_rkmpp", "hevc_rkmpp", ""}},
    {"software", "Software", "Software (CPU)", {"libx264", "libx265", "libsvtav1"}},
}};

// Indexed by CaptureKind's value, so the order must match that enum.
constexpr std::array<std::string_view, 5> kCaptureLogNames = {"X11grab", "Kmsgrab", "Gdigrab", "Ddagrab",
                                                               "AvFoundation"};

// A value outside the table (a byte that was never one of ours) reads as Auto.
const BackendRow& row(EncoderBackend backend) {
  const auto i = static_cast<std::size_t>(backend);
  return i < kBackends.size() ? kBackends[i] : kBackends[0];
}

}  // namespace

std::string_view wire_name(EncoderBackend backend) { return row(backend).wire; }

std::string_view log_name(EncoderBackend backend) { return row(backend).log; }

std::string_view display_name(EncoderBackend backend) { return row(backend).display; }

std::optional<std::string_view> encoder_name(EncoderBackend backend, VideoCodec codec) {
  const auto c = static_cast<std::size_t>(codec);
  // Guards the array access below; the bound must grow together with the encoders array.
  if (c >= 3) return std::nullopt;
  const std::string_view name = row(backend).encoders[c];
  if (name.empty()) return std::nullopt;
  return name;
}

std::string_view log_name(CaptureKind capture) {
  const auto i = static_cast<std::size_t>(capture);
  // An unknown capture kind gives an empty text, whereas an unknown backend reads as Auto.
  return i < kCaptureLogNames.size() ? kCaptureLogNames[i] : std::string_view();
}

}  // namespace kestrune::core::pipeline

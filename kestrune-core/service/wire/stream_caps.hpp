#pragma once
// What a host offers before a stream starts: codecs, encoders, features and
// displays; and the windows it can capture alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/service/wire/size_pair.hpp"

namespace kestrune::core::service::wire {

namespace json = kestrune::core::json;

// Codec names.
inline constexpr std::string_view kCodecH264 = "h264";
inline constexpr std::string_view kCodecH265 = "h265";
inline constexpr std::string_view kCodecAv1 = "av1";

// Encoder names; a request may also ask for kEncoderAuto.
inline constexpr std::string_view kEncoderAuto = "auto";
inline constexpr std::string_view kEncoderNvenc = "nvenc";
inline constexpr std::string_view kEncoderAmf = "amf";
inline constexpr std::string_view kEncoderVaapi = "vaapi";
inline constexpr std::string_view kEncoderQsv = "qsv";
inline constexpr std::string_view kEncoderVideoToolbox = "videotoolbox";
inline constexpr std::string_view kEncoderVulkan = "vulkan";
inline constexpr std::string_view kEncoderMediaFoundation = "mediafoundation";
inline constexpr std::string_view kEncoderRkmpp = "rkmpp";
inline constexpr std::string_view kEncoderSoftware = "software";

// Feature tokens, in the order a host writes them.
inline constexpr std::string_view kFeatureMos = "mos";
inline constexpr std::string_view kFeatureNack = "nack";
inline constexpr std::string_view kFeatureFec = "fec";
inline constexpr std::string_view kFeatureFecRs = "fec_rs";
inline constexpr std::string_view kFeatureWebrtc = "webrtc";
inline constexpr std::string_view kFeatureClip = "clip";
inline constexpr std::string_view kFeatureDrop = "drop";
inline constexpr std::string_view kFeatureDragOut = "drag-out";
inline constexpr std::string_view kFeatureTerminal = "terminal";
// The host shares no screen: only its terminals and other side channels.
inline constexpr std::string_view kFeatureNoScreen = "no-screen";
inline constexpr std::string_view kFeatureForward = "forward";

// The most resolutions listed for one display.
inline constexpr std::size_t kMaxDisplayModes = 24;

struct DisplayInfo {
  std::uint32_t idx = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::vector<SizePair> modes;
  bool virtual_screen = false;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
  static void write_json(json::Writer& w, const DisplayInfo& d);
  static bool read_json(json::Reader& r, DisplayInfo& out);
};
KR_JSON_RECORD(DisplayInfo, "struct DisplayInfo", json::field("idx", &DisplayInfo::idx),
               json::field("name", &DisplayInfo::name), json::field("width", &DisplayInfo::width),
               json::field("height", &DisplayInfo::height),
               json::field("primary", &DisplayInfo::primary, json::kDefault),
               json::field("modes", &DisplayInfo::modes, json::kDefault),
               json::field("virtual_screen", &DisplayInfo::virtual_screen, json::kDefault))

struct StreamCaps {
  std::vector<std::string> codecs;
  std::vector<std::string> encoders;
  // Kept as received, unknown tokens included.
  std::vector<std::string> features;
  std::vector<DisplayInfo> displays;

  friend bool operator==(const StreamCaps&, const StreamCaps&) = default;
  static void write_json(json::Writer& w, const StreamCaps& caps);
  static bool read_json(json::Reader& r, StreamCaps& out);
};
KR_JSON_RECORD(StreamCaps, "struct StreamCaps", json::field("codecs", &StreamCaps::codecs),
               json::field("encoders", &StreamCaps::encoders),
               json::field("features", &StreamCaps::features, json::kDefault),
               json::field("displays", &StreamCaps::displays, json::kDefault))

struct WindowInfo {
  std::int64_t hwnd = 0;
  std::string title;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
  static void write_json(json::Writer& w, const WindowInfo& win);
  static bool read_json(json::Reader& r, WindowInfo& out);
};
KR_JSON_RECORD(WindowInfo, "struct WindowInfo", json::field("hwnd", &WindowInfo::hwnd),
               json::field("title", &WindowInfo::title))

// One display mode as the system lists it.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 0;
};

// The `modes` of a display: the modes of the current colour depth (all of them
// when that depth is unknown), without zero sizes or repeats, largest pixel
// count first (ties keep their listed order), at most kMaxDisplayModes.
std::vector<SizePair> select_display_modes(const std::vector<DisplayMode>& modes,
                                           std::optional<std::uint32_t> current_bits_per_pixel);

}  // namespace kestrune::core::service::wire

#pragma once
// The host's stream settings: what a stream this device sends is captured
// and encoded with, changed from the settings page.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::app::state {

inline constexpr std::string_view kAutoChoice = "auto";
inline constexpr std::string_view kDisplayEnv = "DISPLAY";
inline constexpr std::string_view kDefaultDisplay = ":0.0";
inline constexpr std::string_view kDefaultVaapiDevice = "/dev/dri/renderD128";
inline constexpr std::uint32_t kDefaultBitrateKbps = 30000;

struct StreamSettings {
  std::string capture{kAutoChoice};
  std::string encoder{kAutoChoice};
  std::string display{kDefaultDisplay};
  std::string vaapi_device{kDefaultVaapiDevice};
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = kDefaultBitrateKbps;
  bool hdr = false;

  // The first check that fails, by its text; none when all pass.
  std::optional<std::string_view> validate() const;

  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};
namespace json = core::json;
// Every key may be left out (see the codec below).
KR_JSON_RECORD(StreamSettings, "struct StreamSettings",
               json::field("capture", &StreamSettings::capture, json::kDefault),
               json::field("display", &StreamSettings::display, json::kDefault),
               json::field("bitrate_kbps", &StreamSettings::bitrate_kbps, json::kDefault),
               json::field("width", &StreamSettings::width, json::kDefault),
               json::field("height", &StreamSettings::height, json::kDefault),
               json::field("fps", &StreamSettings::fps, json::kDefault),
               json::field("encoder", &StreamSettings::encoder, json::kDefault),
               json::field("vaapi_device", &StreamSettings::vaapi_device, json::kDefault),
               json::field("hdr", &StreamSettings::hdr, json::kDefault))

inline constexpr std::string_view kBadStreamSize = "Stream dimensions must be even numbers from 2 to 8192";
inline constexpr std::string_view kBadStreamRate = "Invalid stream frame rate or bitrate";
inline constexpr std::string_view kUnknownStreamEncoder = "Unknown stream encoder";
inline constexpr std::string_view kUnknownCaptureBackend = "Unknown capture backend";
inline constexpr std::array<std::string_view, 10> kStreamEncoderNames{
    "auto", "nvenc", "qsv", "amf", "mediafoundation", "software", "vaapi", "vulkan", "videotoolbox", "rkmpp"};
inline constexpr std::array<std::string_view, 6> kCaptureBackendNames{"auto",    "gdigrab", "ddagrab",
                                                                      "x11grab", "kmsgrab", "avfoundation"};

// The defaults, with the display named by DISPLAY when it is set.
StreamSettings default_stream_settings(const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app::state

namespace kestrune::core::json {
// An object only, read over the defaults of this moment: a key left out takes
// its default, DISPLAY included, and an unknown key is passed over.
template <>
struct Codec<app::state::StreamSettings> : RecordCodec<app::state::StreamSettings> {
  static bool read(Reader& r, app::state::StreamSettings& out);
};
}  // namespace kestrune::core::json

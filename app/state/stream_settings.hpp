#pragma once
// The host's stream settings: what a stream this device sends is captured
// and encoded with, changed from the settings page.

#include <cstdint>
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
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};
namespace json = core::json;
KR_JSON_RECORD(StreamSettings, "struct StreamSettings", json::field("capture", &StreamSettings::capture),
               json::field("display", &StreamSettings::display),
               json::field("bitrate_kbps", &StreamSettings::bitrate_kbps),
               json::field("width", &StreamSettings::width), json::field("height", &StreamSettings::height),
               json::field("fps", &StreamSettings::fps), json::field("encoder", &StreamSettings::encoder),
               json::field("vaapi_device", &StreamSettings::vaapi_device),
               json::field("hdr", &StreamSettings::hdr))

// The defaults, with the display named by DISPLAY when it is set.
StreamSettings default_stream_settings(const core::fs::EnvLookup& env = core::fs::process_env);

}  // namespace kestrune::app::state

#pragma once
// What a play session asks the host for and how fast it starts: the bitrate
// ceiling from how the host was reached, the adaptive controller seeded from
// it and from the rate remembered for the host, and every field of the
// stream request. A computation over its inputs apart from reading the
// adaptation memory and the environment, and two log records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/play/codec_plan.hpp"
#include "kestrune-core/adapt/controller.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/service/wire/stream_caps.hpp"
#include "kestrune-core/service/wire/stream_req.hpp"
#include "platform/clock.hpp"

namespace kestrune::app::play {

inline constexpr std::string_view kLogTarget = "kestrune_app::play";
inline constexpr std::string_view kLogClamped = "relayed session: clamped stream bitrate to per-session cap";
inline constexpr std::string_view kLogSeeded = "adaptive controller seeded";

inline constexpr std::string_view kHdrEnv = "KESTRUNE_HDR";
inline constexpr std::string_view kYuv444Env = "KESTRUNE_YUV444";
inline constexpr std::string_view kLanKbpsEnv = "KESTRUNE_LAN_KBPS";
inline constexpr std::string_view kCursorScEnv = "KESTRUNE_CURSOR_SC";

inline constexpr std::string_view kQualityFast = "fast";
inline constexpr std::string_view kQualityHq = "hq";

// The relay keeps a tenth of its per-session cap for itself, but never leaves less than this.
inline constexpr std::uint32_t kRelayClampFloorKbps = 2000;
inline constexpr std::uint32_t kLanDefaultKbps = 30000;
inline constexpr std::uint32_t kLanMinKbps = 300;
inline constexpr std::uint32_t kInternetKbps = 15000;
// The first rate on the local network, below a higher ceiling.
inline constexpr std::uint32_t kLanStartKbps = 20000;
// Over the internet a session starts low and climbs.
inline constexpr std::uint32_t kInternetStartKbps = 4000;
// Statistics windows of the controller's start-up probe.
inline constexpr std::uint32_t kStartupWindows = 12;

// The `gameMode`, `quality`, `encoder`, `displayIdx` and `windowHwnd` of the play command.
struct PlayArgs {
  std::string encoder;
  bool game_mode = false;
  std::optional<std::string> quality;
  std::optional<std::uint32_t> display_idx;
  std::optional<std::int64_t> window_hwnd;
};

struct StreamRequestInputs {
  PlayArgs args;
  std::string target;  // as the user named the host; the key of the adaptation memory
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  bool relayed = false;
  std::uint32_t relay_cap_kbps = 0;  // 0: none
  bool lan = false;
  bool mos = false;  // media travels inside the session
  core::service::wire::StreamCaps caps;
  codec_plan::CodecPlan plan;
  bool hdr_preference = false;  // the stream settings' hdr
};

struct StreamRequestPlan {
  core::service::wire::StreamReq req;
  core::adapt::RateController controller;
  std::uint32_t clamp_kbps = 0;  // 0: none
};

// The bitrates a session starts from, before the controller applies its own limits.
struct SeedRates {
  std::uint32_t clamp_kbps = 0;   // the relay's cap less its share; 0: none
  std::uint32_t target_kbps = 0;  // the ceiling
  std::optional<std::uint32_t> hint_kbps;  // from the remembered rate
  std::uint32_t start_kbps = 0;   // 0: start at the ceiling
  friend bool operator==(const SeedRates&, const SeedRates&) = default;
};

// `remembered`: what the adaptation memory holds for the host.
SeedRates seed_rates(bool relayed, std::uint32_t relay_cap_kbps, bool lan, std::optional<std::uint32_t> remembered,
                     const core::fs::EnvLookup& env);

// 2 for "av1", 1 for "hevc" and "h265", 0 for anything else; trimmed, ASCII case ignored.
core::pipeline::VideoCodec codec_kind(std::string_view codec);

// Height, "p", frame rate: "1080p60".
std::string format_point(const core::adapt::OperatingPoint& point);

// `env` gives the KESTRUNE_* switches and the folder of the adaptation memory.
StreamRequestPlan build_stream_request(const StreamRequestInputs& in,
                                       const core::fs::EnvLookup& env = core::fs::process_env,
                                       const platform::Clock& clock = platform::system_clock());

}  // namespace kestrune::app::play

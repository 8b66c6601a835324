/*
 * Turns what is known about the host and the play command into the first stream request.
 * build_stream_request looks up the remembered rate, has seed_rates derive a ceiling and a
 * starting rate, and hands both to a new RateController. The controller's operating point then
 * decides the size and frame rate asked for, and its state the bitrate when media travels inside
 * the session. Request and controller are returned together, so the controller starts out in step
 * with what the host was asked for.
 */
#include "app/play/stream_request.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/play/adapt_memory.hpp"
#include "app/play/log_list.hpp"
#include "kestrune-core/log/log.hpp"
#include "kestrune-core/text/numbers.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::play {

namespace adapt = core::adapt;
namespace log = core::log;
namespace wire = core::service::wire;
using core::pipeline::VideoCodec;

namespace {

// Only presence counts: a switch set to 0 is as much on as one set to 1.
bool present(const core::fs::EnvLookup& env, std::string_view name) { return env(name).has_value(); }

std::uint32_t lan_target(const core::fs::EnvLookup& env) {
  const auto text = env(kLanKbpsEnv);
  if (!text) return kLanDefaultKbps;
  const auto v = core::text::parse_decimal_u64(*text);
  // An unusable value is replaced by the default, not pulled to the nearest limit: 299 gives
  // 30000, while 300 is taken as it is. The 32-bit check has to precede the cast, which would
  // silently drop the high bits.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max() || *v < kLanMinKbps) return kLanDefaultKbps;
  return static_cast<std::uint32_t>(*v);
}

// An explicit choice beats game mode. An absent or unknown quality text falls through to the last
// line, since an empty optional equals neither name.
wire::QualityPreset quality_preset(const PlayArgs& args) {
  if (args.quality == kQualityFast) return wire::QualityPreset::latency;
  if (args.quality == kQualityHq) return wire::QualityPreset::quality;
  return args.game_mode ? wire::QualityPreset::latency : wire::QualityPreset::quality;
}

// The first primary display, else the first one; 0 × 0 without displays.
std::pair<std::uint32_t, std::uint32_t> host_display_size(const wire::StreamCaps& caps) {
  if (caps.displays.empty()) return {0, 0};
  const auto it = std::find_if(caps.displays.begin(), caps.displays.end(), [](const auto& d) { return d.primary; });
  const auto& d = it != caps.displays.end() ? *it : caps.displays.front();
  return {d.width, d.height};
}

// Unlike the switches tested with present(), the value matters here, and its exact spelling too:
// "On" or "yes" leaves this off.
bool cursor_external(const core::fs::EnvLookup& env) {
  const auto v = env(kCursorScEnv);
  return v && (*v == "true" || *v == "on" || *v == "1");
}

}  // namespace

VideoCodec codec_kind(std::string_view codec) {
  const std::string_view c = core::text::trim(codec);
  using core::text::ascii_iequals;
  if (ascii_iequals(c, wire::kCodecAv1)) return VideoCodec::Av1;
  if (ascii_iequals(c, adapt::kCodecHevcName) || ascii_iequals(c, wire::kCodecH265)) return VideoCodec::Hevc;
  return VideoCodec::H264;
}

std::string format_point(const adapt::OperatingPoint& point) {
  return std::to_string(point.height) + "p" + std::to_string(point.fps);
}

SeedRates seed_rates(bool relayed, std::uint32_t relay_cap_kbps, bool lan, std::optional<std::uint32_t> remembered,
                     const core::fs::EnvLookup& env) {
  SeedRates r;
  if (relayed && relay_cap_kbps != 0) {
    // Multiplied in 64 bits because nine times a large cap overflows 32. A cap of 10000 gives
    // 9000; a cap of 1000 gives 900, which the floor raises to 2000.
    const auto v = static_cast<std::uint32_t>(std::uint64_t{9} * relay_cap_kbps / 10);
    r.clamp_kbps = std::max(v, kRelayClampFloorKbps);
  }
  // The relay clamp outranks the network position, so the LAN variable is read only for an
  // unclamped LAN session.
  r.target_kbps = r.clamp_kbps != 0 ? r.clamp_kbps : lan ? lan_target(env) : kInternetKbps;
  if (remembered) {
    // 64 bits: the remembered rate comes from a file anyone can edit.
    const std::uint64_t three_m = std::uint64_t{3} * *remembered;
    // Three fifths of the remembered rate, held to the ceiling: 10000 gives 6000 under a ceiling
    // of 15000. A remembered rate under 500 takes the controller's floor instead.
    r.hint_kbps = three_m < 1500 ? adapt::kFloorKbps
                                 : static_cast<std::uint32_t>(std::min<std::uint64_t>(three_m / 5, r.target_kbps));
  }
  if (lan) {
    const std::uint32_t lan_start = std::min(r.target_kbps, kLanStartKbps);
    // On the LAN a hint can only raise the start. With a ceiling of 30000, a remembered 40000
    // hints 24000 and starts there, while a remembered 10000 still starts at 20000. A clamped
    // session without a hint starts at its ceiling.
    const std::uint32_t x = r.hint_kbps     ? std::min(r.target_kbps, std::max(lan_start, *r.hint_kbps))
                            : r.clamp_kbps ? r.target_kbps
                                           : lan_start;
    // A start equal to the ceiling is passed on as 0: with a ceiling of 30000, a remembered 60000
    // has its hint cut from 36000 to 30000 and ends up here.
    r.start_kbps = x < r.target_kbps ? x : 0;
  } else {
    // Here a hint can only lower the start: a remembered 5000 starts at 3000, while no hint, or
    // one above 4000, starts at 4000 under the default ceiling.
    r.start_kbps = std::min(r.hint_kbps.value_or(r.target_kbps), kInternetStartKbps);
  }
  return r;
}

StreamRequestPlan build_stream_request(const StreamRequestInputs& in, const core::fs::EnvLookup& env,
                                       const platform::Clock& clock) {
  const auto remembered = load_adapt_memory(in.target, env, clock);
  const SeedRates rates = seed_rates(in.relayed, in.relay_cap_kbps, in.lan, remembered, env);
  if (rates.clamp_kbps != 0) {
    log::info(kLogTarget, kLogClamped, {{"cap_kbps", rates.clamp_kbps}, {"req_kbps", rates.clamp_kbps}});
  }

  const auto [native_w, native_h] = host_display_size(in.caps);
  adapt::RateSettings settings;
  settings.width = native_w;
  settings.height = native_h;
  settings.fps = 0;
  settings.max_kbps = rates.target_kbps;
  settings.start_kbps = rates.start_kbps;
  settings.startup_windows = kStartupWindows;
  settings.codec = codec_kind(in.plan.picked);
  settings.recovery_base = 0;
  settings.ladder = true;
  settings.high_rate = in.args.game_mode;
  adapt::RateController controller(settings);

  const auto& st = controller.state();
  const adapt::OperatingPoint current = controller.point();
  // All four fields equal: the host keeps its own size and rate.
  const bool own_point = current == st.ladder.front();
  const std::uint32_t req_w = own_point ? 0 : current.width;
  const std::uint32_t req_h = own_point ? 0 : current.height;
  const std::uint32_t req_fps = own_point ? 0 : current.fps;
  // Without media in the session the host's encoder is not steered; the clamp (or 0) lets it choose.
  const std::uint32_t req_kbps = in.mos ? st.encoder_kbps : rates.clamp_kbps;

  std::vector<std::string> ladder;
  ladder.reserve(st.ladder.size());
  for (const auto& p : st.ladder) ladder.push_back(format_point(p));
  log::info(kLogTarget, kLogSeeded,
            {{"native", std::to_string(native_w) + "x" + std::to_string(native_h)},
             {"lan", in.lan},
             {"cap", rates.target_kbps},
             {"start", st.target_kbps},
             {"hint", rates.hint_kbps ? std::to_string(*rates.hint_kbps) : std::string("none")},
             {"point", format_point(current)},
             {"ladder", log_list(ladder)},
             {"req_w", req_w},
             {"req_h", req_h},
             {"req_fps", req_fps},
             {"req_kbps", req_kbps}});

  wire::StreamReq req;
  req.port = in.video_port;
  req.codec = in.plan.picked;
  req.encoder = in.args.encoder;
  req.width = req_w;
  req.height = req_h;
  req.fps = req_fps;
  req.bitrate_kbps = req_kbps;
  req.audio_port = in.audio_port;
  req.transmit_audio = true;
  req.mute_host = in.args.game_mode;
  req.game_mode = in.args.game_mode;
  req.quality = quality_preset(in.args);
  // The variable can only switch HDR on; it cannot override a preference that is already on.
  req.hdr = in.hdr_preference || present(env, kHdrEnv);
  req.yuv444 = present(env, kYuv444Env);
  req.decode_codecs = in.plan.allowed;
  req.media_over_session = in.mos;
  req.cursor_external = cursor_external(env);
  req.display_idx = in.args.display_idx.value_or(0);
  req.window_hwnd = in.args.window_hwnd;
  req.adapt = std::nullopt;
  req.audio_layout = wire::ChannelLayout::stereo;
  req.loss_recovery = wire::GopMode::normal;
  req.fec = in.mos;
  req.fec_rs = in.mos;

  // The controller is moved out here, so everything taken from it, including reads through st, has
  // to come earlier.
  return StreamRequestPlan{std::move(req), std::move(controller), rates.clamp_kbps};
}

}  // namespace kestrune::app::play

/*
 * Builds the host's texts and messages about a stream and offers the messages to the session's
 * outbound queue. Composing is separate from sending: compose_stream_stats only returns text,
 * while StatsThread keeps resending a line it was given with the current encode time added. The
 * one-off senders discard the result of try_send, so a dropped message is not repeated; the
 * statistics loop looks at it to end on a closed queue. That loop runs detached and shares only a
 * stop flag with its StatsThread object.
 */
#include "app/host/stream_reports.hpp"

#include <charconv>
#include <cmath>

#include "app/host/host_stats.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::host {

namespace wire = core::service::wire;

std::string_view codec_display_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Hevc: return "H.265";
    case VideoCodec::Av1: return "AV1";
    default: return "H.264";
  }
}

// A requested value is shown only where it differs from the real one: height 1080 with 1440
// requested gives "1080p (", the translated word, then " 1440p)". A requested height of 0 counts
// as no request. The bitrate is widened to 64 bits before 500 is added, so a value near the 32-bit
// limit cannot wrap; 12499 gives 12 and 12500 gives 13.
StreamStats compose_stream_stats(VideoCodec codec, EncoderBackend family, std::uint32_t height,
                                 std::uint32_t requested_height, std::uint32_t fps, std::uint32_t wanted_fps,
                                 std::uint32_t bitrate_kbps) {
  const std::string requested(i18n::tr(kFpsRequestedKey));
  StreamStats out;
  auto& p = out.pieces;
  p.first = std::string(codec_display_name(codec));
  p.second = std::to_string(height) + "p";
  if (requested_height != 0 && requested_height != height) {
    p.second += " (" + requested + " " + std::to_string(requested_height) + "p)";
  }
  p.third = std::to_string(fps) + "fps";
  if (fps != wanted_fps) p.third += " (" + requested + " " + std::to_string(wanted_fps) + ")";
  // Rounded to the nearest whole Mbit/s, halves upwards.
  p.number = std::to_string((static_cast<std::uint64_t>(bitrate_kbps) + 500) / 1000);
  std::string& t = out.text;
  t = p.first;
  t.append(kStatsDot).append(core::pipeline::display_name(family)).append("");
  t.append(kStatsDot).append(p.second).append(kStatsDot).append(p.third);
  t.append(kStatsDot).append(p.number).append(" ").append(i18n::tr(process::kMbitTargetKey));
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars takes no plus sign itself, so exactly one is removed here; "++5" and "-5" both
  // fail, and a lone "+" is empty by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: the error code catches 4294967296, which does not fit, and the end
  // pointer catches trailing text as in "90deg".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

MonitorSettingsLookup os_monitor_settings() {
  return [](std::optional<std::string_view> name) { return platform::capture::monitor_settings(name); };
}

std::uint32_t display_rotation(std::optional<std::string_view> device, const core::fs::EnvLookup& env,
                               const MonitorSettingsLookup& settings) {
  if (auto text = env(kHostRotateEnv)) {
    // 450 becomes 90, and 45 stays 45, as the override is not limited to quarter turns. Text that
    // does not parse falls through to the display's own setting.
    if (auto v = parse_u32(*text)) return *v % 360;
  }
  if (!settings) return 0;
  const auto s = settings(device);
  if (!s) return 0;
  switch (s->quarter_turns) {
    case 1: return 90;
    case 2: return 180;
    case 3: return 270;
    default: return 0;
  }
}

void send_host_rate(OutboundSender& outbound, std::uint32_t kbps, bool restart) {
  if (kbps == 0) return;
  (void)outbound.try_send(wire::DataMsg(wire::HostRate{kbps, restart}));
}

void emit_stream_event(process::UiEvents* events, std::string_view peer, std::uint64_t sid, std::string_view detail) {
  if (!events) return;
  auto payload = core::json::Value::object();
  payload.set("kind", process::kStreamKind);
  payload.set("peer", std::string(peer));
  payload.set("sid", sid);
  payload.set("detail", std::string(detail));
  events->emit(process::kSessionEvent, payload);
}

// The registry entry must exist before the policy is read back from it, or no policy message would
// go out. The registry and outbound pointers must be set; outbox, host_name and avatar_job may be
// empty.
void announce_first_stream(FirstStreamParts& parts, const wire::StreamReq& request) {
  auto& registry = *parts.registry;
  if (!registry.set_game_mode(parts.sid, request.game_mode)) {
    auto entry = new_registry_entry(parts.peer, parts.started_ms, /*view_only=*/true, /*no_files=*/false);
    entry.game_mode = request.game_mode;
    registry.insert(parts.sid, std::move(entry));
  }
  if (parts.outbox) parts.outbox->insert(parts.sid, *parts.outbound);
  if (auto policy = registry.policy(parts.sid)) {
    (void)parts.outbound->try_send(wire::DataMsg(wire::SessionPolicy{policy->view_only, policy->revision}));
  }
  std::string name;
  // Exchanging leaves the caller's string empty, so a second call would still send a PeerName, but
  // with no name in it.
  if (parts.host_name) name = std::exchange(*parts.host_name, std::string());
  (void)parts.outbound->try_send(wire::DataMsg(wire::PeerName{std::move(name)}));
  if (parts.avatar_job) parts.avatar_job();
}

StatsThread::~StatsThread() { stop(); }

void StatsThread::stop() {
  // The thread holds its own reference to the flag, so dropping ours is fine. After this, active()
  // is false even if the thread is still inside its last tick.
  if (token_) token_->store(true);
  token_.reset();
}

void StatsThread::spawn(CellReader encode_us, std::string line, OutboundSender outbound,
                        Tick tick) {
  stop();
  // Each thread gets a fresh flag; reusing the old one would revive a thread that was told to stop
  // but has not looked yet.
  token_ = std::make_shared<std::atomic<bool>>(false);
  if (!tick) tick = [] { std::this_thread::sleep_for(kStatsPeriod); };
  auto text = std::make_shared<const std::string>(std::move(line));
  std::thread([token = token_, encode_us = std::move(encode_us), text, outbound = std::move(outbound),
               tick = std::move(tick)]() mutable {
    for (;;) {
      tick();
      // Checked after the wait, so a stop during a tick prevents the line that would have followed
      // it.
      if (token->load() || outbound.is_closed()) return;
      const auto us = encode_us();
      if (us == 0) continue;
      // A full queue only loses this line and the loop goes on. The reading is divided by 1000, so
      // 8300 is passed on as 8.3.
      if (outbound.try_send(wire::DataMsg(wire::Stats{encode_time_line(*text, us / 1000.0)})) ==
          core::runtime::TrySend::Closed) {
        return;
      }
    }
  }).detach();
}

}  // namespace kestrune::app::host

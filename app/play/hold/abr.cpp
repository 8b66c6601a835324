/*
 * Turns the rate controller's decisions into edits of the stream request in force and into a
 * report for the host. The fast check and the statistics window both write `abr.active` and return
 * whether the stream must be sent again; the caller then awaits `restream`, since an edit alone
 * sends nothing. The window also consumes the round-trip samples and the repair counters that
 * other steps of the loop fill in. `last_restart` ties the steps together: a decided point, a
 * user's change or a host restart sets it, and the window holds the controller back until the
 * grace has passed.
 */
#include "app/play/hold/abr.hpp"

#include <chrono>
#include <utility>

#include "app/play/hold/lines.hpp"
#include "app/play/stream_settings/apply.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::play::hold {

namespace adapt = core::adapt;
namespace log = core::log;
namespace wire = core::service::wire;
using namespace std::chrono_literals;

namespace {

// Longer than the 2 s between windows, so a window that decides a point also silences the next
// one: the tick 2 s later is skipped and the one at 4 s is judged again.
constexpr auto kGrace = 2500ms;
constexpr std::size_t kKeptSamples = 64;  // a larger list is released
// Pings go out 350 to 650 ms apart, so a 2 s window brings about three to six samples and eight
// places are enough.
constexpr std::size_t kFreshSamples = 8;

// A decided point, as far as the pins allow.
void apply_point(stream_settings::ActiveStreamRequest& a, const adapt::OperatingPoint& p) {
  // Width and height share one pin, the frame rate has its own. With only the resolution pinned at
  // 1920x1080, a decided 1280x720 at 30 changes nothing but the rate.
  if (!a.resolution_pinned) {
    a.req.width = p.width;
    a.req.height = p.height;
  }
  if (!a.fps_pinned) a.req.fps = p.fps;
}

std::string_view delay_name(adapt::DelayState s) {
  switch (s) {
    case adapt::DelayState::Overusing: return "overuse";
    case adapt::DelayState::Underusing: return "underuse";
    case adapt::DelayState::Normal: break;
  }
  return "normal";
}

std::string_view recovery_name(wire::GopMode m) {
  switch (m) {
    case wire::GopMode::short_gop: return "short_gop";
    case wire::GopMode::intra_refresh: return "intra_refresh";
    case wire::GopMode::normal: break;
  }
  return "normal";
}

// The decision carries the mode as a bare byte. Values at or above intra_refresh are held to
// intra_refresh, so the cast below sees only smaller ones.
wire::GopMode recovery_mode(std::uint8_t mode) {
  if (mode >= static_cast<std::uint8_t>(wire::GopMode::intra_refresh)) return wire::GopMode::intra_refresh;
  return static_cast<wire::GopMode>(mode);
}

// A fraction to percent for the log: 0.05 becomes 5.
double pct(float fraction) { return static_cast<double>(fraction * 100.0f); }

// The report for the host; `w` is the controller's newest window figures.
std::string client_stats(const AbrState& abr, const adapt::WindowFigures& w, const RepairState& r,
                         std::uint32_t nack_sent, std::uint32_t nack_ok, std::uint32_t fec_ok) {
  const auto& a = abr.active;
  wire::ClientStats stats;
  stats.v = wire::kClientStatsVersion;
  // The loss on the wire, not the controller's figure after repair: steering
  // the parity by what is left after it would switch the repair off.
  stats.loss = wire_loss(r);
  stats.rtt_ms = w.rtt_mean;
  stats.jitter_ms = w.jitter;
  stats.kbps = a.req.bitrate_kbps;
  stats.recovery = a.req.loss_recovery;
  stats.nack_sent = nack_sent;
  stats.nack_ok = nack_ok;
  stats.fec_ok = fec_ok;
  // The label is the controller's point. With either pin set the request can differ from it, so
  // the host is then told no point at all.
  if (!a.resolution_pinned && !a.fps_pinned) stats.point = point_label(abr.controller.point());
  return wire::encode_client_stats(stats);
}

}  // namespace

std::string point_label(const adapt::OperatingPoint& p) { return std::to_string(p.height) + "p" + std::to_string(p.fps); }

// A manual bitrate ends the check before the controller is asked, which also keeps a decided point
// from being applied here. The controller gets the time in milliseconds since `started`, so that
// field must be set before the first call.
bool fast_check(AbrState& abr, MonoTime now) {
  if (!abr.enabled || abr.active.bitrate_manual) return false;
  const double ms = std::chrono::duration<double, std::milli>(now - abr.started).count();
  auto decision = abr.controller.on_fast_delay(ms);
  if (!decision || !apply_fast_decision(abr, *decision, now)) return false;
  log::info(kTarget, kFastStep,
            {{"kbps", abr.active.req.bitrate_kbps},
             {"point", point_label(abr.controller.point())},
             {"reason", decision->note}});
  return true;
}

// Takes the rate without looking at `bitrate_manual`: `fast_check` has already returned in that
// case, and another caller would have to test it first.
bool apply_fast_decision(AbrState& abr, const adapt::RateDecision& d, MonoTime now) {
  auto& a = abr.active;
  if (d.kbps) a.req.bitrate_kbps = *d.kbps;
  if (d.point) {
    apply_point(a, *d.point);
    abr.last_restart = now;
  }
  return d.kbps || d.point;
}

// A manual bitrate blocks only the rate here; the recovery mode and the point still go through. A
// change of rate or recovery leaves `last_restart` alone, so the next window is judged as usual.
bool apply_window_decision(AbrState& abr, const adapt::RateDecision& d, MonoTime now) {
  auto& a = abr.active;
  bool changed = false;
  if (d.has_recovery()) {
    a.req.loss_recovery = recovery_mode(d.recovery);
    changed = true;
  }
  if (d.kbps && !a.bitrate_manual) {
    a.req.bitrate_kbps = *d.kbps;
    changed = true;
  }
  if (d.point) {
    apply_point(a, *d.point);
    changed = true;
    abr.last_restart = now;
  }
  return changed;
}

WindowResult statistics_window(AbrState& abr, std::vector<float>& rtt_samples, RepairState& r, MonoTime now) {
  WindowResult out;
  adapt::RateReport report;
  // The list is moved out, not copied, and comes back with its storage once the report has been
  // used.
  report.rtt_ms = std::move(rtt_samples);
  // Zeroed as it is read, which is why `bytes` is missing from the resets at the end.
  report.bytes = std::exchange(r.bytes, 0);
  report.received = r.received;
  report.lost = r.missing_now;
  const std::uint32_t nack_sent = r.nack_sent;
  const std::uint32_t nack_ok = r.nack_ok;
  const std::uint32_t fec_ok = r.fec_ok;

  if (abr.enabled && now - abr.last_restart >= kGrace) {
    auto& a = abr.active;
    auto& c = abr.controller;
    const adapt::RateDecision d = c.on_report(report);
    const auto& s = c.state();
    const auto& w = s.last_window;

    const bool changed = apply_window_decision(abr, d, now);

    // Names the controller's own point, which can differ from the request's size and frame rate
    // while a pin holds.
    const std::string label = point_label(c.point());
    // Tests the decision, not `changed`: a rate that a manual bitrate kept out is still logged as
    // a step, with `manual` and the unchanged `kbps` beside it.
    if (d.kbps || d.point || d.has_recovery()) {
      log::info(kTarget, kAbrStep,
                {{"loss_pct", pct(w.loss)},
                 {"eff_pct", pct(w.excess_loss)},
                 {"rtt", static_cast<double>(w.rtt_mean)},
                 {"excess", static_cast<double>(w.rtt_bloat)},
                 {"jitter", static_cast<double>(w.jitter)},
                 {"delay", delay_name(w.delay_state)},
                 {"trend", static_cast<double>(w.modified_trend)},
                 {"target", s.target_kbps},
                 {"kbps", a.req.bitrate_kbps},
                 {"point", label},
                 {"ceiling", s.ceiling_kbps},
                 {"host_kbps", s.host_kbps.value_or(0)},
                 {"probe_wait", s.hold_windows},
                 {"noise_pct", pct(s.loss_floor)},
                 {"fec_pct", pct(s.fec_share)},
                 {"recovery", recovery_name(a.req.loss_recovery)},
                 {"manual", a.bitrate_manual},
                 {"reason", d.note}});
    } else {
      log::debug(kTarget, kAbrWindow,
                 {{"loss_pct", pct(w.loss)},
                  {"rtt", static_cast<double>(w.rtt_mean)},
                  {"excess", static_cast<double>(w.rtt_bloat)},
                  {"jitter", static_cast<double>(w.jitter)},
                  {"delay", delay_name(w.delay_state)},
                  {"trend", static_cast<double>(w.modified_trend)},
                  {"target", s.target_kbps},
                  {"kbps", a.req.bitrate_kbps},
                  {"point", label},
                  {"ceiling", s.ceiling_kbps},
                  {"nack_sent", nack_sent},
                  {"nack_ok", nack_ok},
                  {"fec_ok", fec_ok}});
    }

    // Zero means there is no best rate yet. Comparing with `adapt_saved` spares the caller a store
    // in every window: 20000 is handed out once, not again while it stays, and 25000 later is.
    if (s.best_kbps != 0 && s.best_kbps != abr.adapt_saved) {
      abr.adapt_saved = s.best_kbps;
      out.remember = s.best_kbps;
    }

    // Must come before the resets below, because `wire_loss` reads the repair counters, and after
    // the decision is applied, so that the report carries the new bitrate and recovery mode.
    out.stats = client_stats(abr, w, r, nack_sent, nack_ok, fec_ok);
    out.restream = changed;
  } else if (abr.enabled) {
    // A change of point upsets the window's figures, so the controller does
    // not see it; the host still hears the loss on the wire, which its parity
    // follows. The round trip and jitter are the controller's last figures.
    out.stats = client_stats(abr, abr.controller.state().last_window, r, nack_sent, nack_ok, fec_ok);
  }

  // The list keeps its storage from window to window unless it grew large.
  rtt_samples = std::move(report.rtt_ms);
  rtt_samples.clear();
  if (rtt_samples.capacity() > kKeptSamples) {
    rtt_samples = std::vector<float>();
    rtt_samples.reserve(kFreshSamples);
  }
  // Reset in every window, even when the controller was not asked. Otherwise the losses around a
  // restart would be counted into the first window after the grace.
  r.received = 0;
  r.missing_now = 0;
  r.nack_sent = 0;
  r.nack_ok = 0;
  r.fec_ok = 0;
  r.wire_lost = 0;
  r.expected = 0;
  return out;
}

// Opens the grace for a change of any kind, not only of the point. The request is only edited
// here; the caller has to send it.
void settings_change(AbrState& abr, const stream_settings::StreamSettingsChange& change, MonoTime now) {
  abr.last_restart = now;
  stream_settings::apply_change(abr.active, change, abr.controller);
}

void host_rate(AbrState& abr, const wire::HostRate& rate, MonoTime now) {
  // A rate of 0 from the host clears the figure instead of setting a limit of zero; the window log
  // then prints 0 for it.
  abr.controller.set_host_kbps(rate.kbps != 0 ? std::optional<std::uint32_t>(rate.kbps) : std::nullopt);
  if (rate.restart) abr.last_restart = now;
  log::info(kTarget, kHostEncoderRate,
            {{"kbps", rate.kbps}, {"restart", rate.restart}, {"requested", abr.active.req.bitrate_kbps}});
}

boost::asio::awaitable<HostLink::SendResult> restream(AbrState& abr, HostLink& link, const core::fs::EnvLookup& env) {
  // The environment is read anew each time and overwrites the field, so an unset variable or an
  // empty lookup turns 4:4:4 off again.
  abr.active.req.yuv444 = env && env("KESTRUNE_YUV444").has_value();
  auto sent = co_await link.request_stream(abr.active.req);
  co_return sent;
}

}  // namespace kestrune::app::play::hold

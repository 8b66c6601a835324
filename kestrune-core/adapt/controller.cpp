/*
 * Turns each window's loss, round trips and delay state into a target rate, then derives the
 * encoder rate and the ladder point from that target. on_report updates counters and measurements
 * first, then either judges a running probe down or applies the rules, and ends in finish.
 * on_fast_delay can cut between reports and works on the same back-off state. Everything lives in
 * one RateState without locking, so calls must not overlap. After construction the target changes
 * only through set_target, which also restarts the confirmation gate.
 */
#include "kestrune-core/adapt/controller.hpp"

#include <algorithm>
#include <cmath>

#include "kestrune-core/adapt/saturate.hpp"

namespace kestrune::core::adapt {

namespace {

// Ladder steps.
constexpr double kStepUpFactor = 0.8333333;
constexpr double kStepDownFactor = 0.85;
constexpr float kReselectFactor = 0.85f;  // single precision, as the settings code expects
constexpr double kStepDownSoonFactor = 0.7;
constexpr std::uint32_t kStepUpClean = 10;
constexpr std::uint32_t kStepUpCleanStartup = 2;
constexpr std::uint32_t kPointSettleWindows = 2;

// Cuts, integer arithmetic: below these targets the cut lands on the floor.
constexpr std::uint32_t kCut85Below = 353;
// In integers 429 × 7 / 10 gives 300 and 428 gives 299, so 429 is the first target whose cut needs
// no floor.
constexpr std::uint32_t kCut70Below = 429;
constexpr std::uint32_t kHalveBelow = 600;

// Back-off.
constexpr std::uint32_t kCollapseWindows = 10;
constexpr std::uint32_t kQuickFailureWindows = 11;
constexpr std::uint32_t kMaxHoldWindows = 480;
constexpr std::uint32_t kMinHoldWindows = 30;
constexpr std::uint32_t kClimbProbeSuccess = 9;

// Measurements, single precision.
constexpr float kRttFloorDrift = 0.02f;
constexpr float kBloatNoise = 25.0f;
constexpr float kBloatCut = 35.0f;
constexpr float kBloatSevere = 90.0f;
constexpr float kExcessNoise = 0.005f;
constexpr float kExcessReal = 0.03f;
constexpr float kLossRecovery = 0.005f;
constexpr float kLossRecoveryNow = 0.03f;
constexpr float kSevereLoss = 0.15f;
constexpr float kProbeFollowed = 0.6f;
constexpr float kFecChangeTolerance = 0.000001f;
constexpr float kFecShareStep = 0.001f;

constexpr std::uint64_t kRulePackets = 100;       // the loss rules need more than this
constexpr std::uint64_t kRecoveryPackets = 51;    // the recovery request needs at least this
constexpr std::uint32_t kDelayNoiseWindows = 3;
constexpr std::uint32_t kMildLossWindows = 4;     // learned once the streak exceeds it
constexpr std::uint32_t kBestHeldWindows = 15;
constexpr std::uint32_t kConfirmWindows = 2;      // the gate opens once since_change exceeds it
constexpr double kConfirmShare = 0.1;
constexpr double kConfirmSlackKbps = 50;
constexpr std::uint32_t kBelowSafeNear = 10;
constexpr std::uint32_t kBelowSafeFar = 3;
constexpr std::uint32_t kAboveSafeFar = 5;
constexpr double kStartupClimb = 1.5;
constexpr double kClimb = 1.25;
constexpr std::uint64_t kProbeNear = 110;
constexpr std::uint64_t kProbeFar = 125;

constexpr double kFastSettleMs = 500;
constexpr double kFastSpacingMs = 1500;

// The product is formed in 64 bits, since rate × num can exceed 32 bits before the division brings
// it down.
std::uint32_t times(std::uint32_t rate, std::uint64_t num, std::uint64_t den) {
  return saturate_u32(static_cast<std::uint64_t>(rate) * num / den);
}

// ×0.85 of a rate, integer: 300 below 353.
std::uint32_t cut_85(std::uint32_t rate, std::uint32_t ceiling) {
  return rate < kCut85Below ? kFloorKbps : std::min(times(rate, 85, 100), ceiling);
}
std::uint32_t cut_70(std::uint32_t rate, std::uint32_t ceiling) {
  return rate < kCut70Below ? kFloorKbps : std::min(times(rate, 7, 10), ceiling);
}
std::uint32_t cut_half(std::uint32_t rate, std::uint32_t ceiling) {
  return rate < kHalveBelow ? kFloorKbps : std::min(rate / 2, ceiling);
}

void set_note(RateDecision& d, std::string_view note) { d.note = note; }
// Keeps an earlier note, so a ladder step or a parity change never hides the rule that moved the
// rate. set_note overwrites instead.
void fill_note(RateDecision& d, std::string_view note) {
  if (d.note.empty()) d.note = note;
}

}  // namespace

RateController::RateController(const RateSettings& settings) {
  s_.ladder = build_ladder(settings.codec, settings.width, settings.height, settings.fps, settings.high_rate);
  s_.fixed_ladder = !settings.ladder;
  // Raised to the floor before it is used, so that the bounds of every later clamp are in order.
  s_.ceiling_kbps = std::max(settings.max_kbps, kFloorKbps);
  const std::uint32_t start =
      settings.start_kbps == 0 ? s_.ceiling_kbps : std::clamp(settings.start_kbps, kFloorKbps, s_.ceiling_kbps);
  s_.target_kbps = start;
  s_.safe_kbps = s_.ceiling_kbps;
  s_.startup_windows = settings.startup_windows;
  s_.recovery_base = settings.recovery_base;
  s_.encoder_kbps = encoder_rate(start);
  // Starts lower on the ladder only when twice the start rate is still under the top point's
  // minimum: with a minimum of 5000, a start of 2400 moves down and 2500 stays. step_ladder uses
  // the same factor of two during startup.
  if (settings.ladder && static_cast<std::uint64_t>(start) * 2 < s_.ladder.front().min_kbps) {
    s_.rung = first_point_within(s_.ladder, start, kStepDownFactor);
  }
}

// Divides the target by 1 + parity share, so that video plus parity together fit the target: 1000
// at a share of 0.25 gives 800. A target of 350 would give 280 and is held at 300.
std::uint32_t RateController::encoder_rate(std::uint32_t target_kbps) const {
  const float share = std::max(s_.fec_share, 0.0f);
  const float t = static_cast<float>(target_kbps);
  const float lower = static_cast<float>(std::min(target_kbps, kFloorKbps));
  return saturate_u32(std::max(lower, t * 1.0f / (1.0f + share)));
}

void RateController::set_target(std::uint32_t kbps, RateDecision* decision) {
  const std::uint32_t t = std::clamp(kbps, kFloorKbps, s_.ceiling_kbps);
  // Restarted even when the clamped rate equals the old one, so each call closes the gate again
  // until the host confirms or the windows run out. The run at one rate is broken only by a real
  // change.
  s_.since_change = 0;
  if (t != s_.target_kbps) s_.at_rate_windows = 0;
  s_.target_kbps = t;
  const std::uint32_t e = encoder_rate(t);
  if (e != s_.encoder_kbps) {
    s_.encoder_kbps = e;
    // Reported only when the encoder rate differs. With a null decision the new rate is stored
    // silently, and finish will find no difference to report later.
    if (decision) decision->kbps = e;
  }
}

// Records a failed rate without touching the target; the caller sets that itself. The safe rate
// becomes 85 % of the failed one, and startup ends, so later climbs up to it are the slower kind.
void RateController::back_off(std::uint32_t rate_kbps, bool climb_probe_set) {
  const bool quick_failure = climb_probe_set && s_.climb_windows < kQuickFailureWindows;
  // In a run of cuts close together the first rate stays on record, because the later ones are
  // already reduced. A climb probe that fails within its first windows replaces it, since it has
  // just shown where the limit is.
  if (s_.since_collapse > kCollapseWindows || s_.collapse_kbps == 0 || quick_failure) {
    s_.collapse_kbps = rate_kbps;
  }
  s_.since_collapse = 0;
  s_.safe_kbps = cut_85(rate_kbps, s_.ceiling_kbps);
  // Each quick failure doubles the wait before the next probe, 30, 60, 120 and so on up to 480
  // windows.
  if (quick_failure) s_.hold_windows = std::min(saturate_u32(std::uint64_t{2} * s_.hold_windows), kMaxHoldWindows);
  s_.climb_probe = false;
  s_.below_safe_clean = 0;
  s_.above_safe_clean = 0;
  s_.loss_streak = 0;
  s_.clean_streak = 0;
  s_.startup_windows = 0;
}

// Must run before back_off and set_target, which overwrite the safe rate, the startup count and
// the target. Only the first of several suspicious cuts is stored, because a non-zero noise_rate
// blocks the others; a restore thus returns to the rate before all of them.
void RateController::delay_snapshot() {
  if (s_.last_window.rtt_bloat < kBloatNoise && s_.last_window.excess_loss < kExcessNoise && s_.noise_rate == 0) {
    s_.noise_rate = s_.target_kbps;
    s_.noise_rung = s_.rung;
    s_.noise_safe = s_.safe_kbps;
    s_.noise_startup = s_.startup_windows;
  }
}

// After a change, measurements may still belong to the old rate, so the rules wait until the
// host's figure is near the encoder rate. For 2000 that means within 250, so 1750 to 2250. Without
// a host figure, or from the third window on, the gate is open.
bool RateController::gate_open() const {
  if (s_.since_change > kConfirmWindows || !s_.host_kbps) return true;
  const double host = *s_.host_kbps;
  const double encoder = s_.encoder_kbps;
  return std::abs(host - encoder) <= encoder * kConfirmShare + kConfirmSlackKbps;
}

void RateController::move_to(std::size_t rung, RateDecision& decision) {
  s_.rung = rung;
  s_.rung_windows = 0;
  s_.clean_streak = 0;
  decision.point = s_.ladder[rung];
}

void RateController::step_ladder(bool force, RateDecision& decision) {
  const std::size_t n = s_.ladder.size();
  if (s_.fixed_ladder || n < 2) return;
  const std::uint32_t p = s_.ladder[s_.rung].min_kbps;
  const std::uint32_t t = s_.target_kbps;
  const std::size_t last = n - 1;

  // Index 0 is the top of the ladder, so a smaller rung is a step up. The last rung comes here
  // even when its minimum exceeds the target, as nothing lies below it.
  if (p <= t || s_.rung == last) {
    if (s_.rung == 0) return;
    const std::size_t up = first_point_within(s_.ladder, t, kStepUpFactor);
    if (up >= s_.rung) return;
    const std::uint32_t clean_needed = s_.startup_windows > 0 ? kStepUpCleanStartup : kStepUpClean;
    // move_to clears both counters, so every step up needs a new clean streak and time at the new
    // point.
    if (s_.clean_streak < clean_needed || s_.rung_windows < kPointSettleWindows) return;
    move_to(up, decision);
    fill_note(decision, kNoteStepUp);
    return;
  }

  bool down = false;
  if (s_.startup_windows == 0) {
    // A point normally gets two windows to settle. A deep shortfall skips that wait: with a
    // minimum of 3000, any target below 2100 steps down at once.
    down = s_.rung_windows >= kPointSettleWindows || force ||
           static_cast<double>(p) * kStepDownSoonFactor > static_cast<double>(t);
  } else {
    down = force || static_cast<std::uint64_t>(p) > 2ull * t;
  }
  if (!down) return;
  // The lower bound guarantees at least one step down. It cannot pass the upper bound, because the
  // last rung has already returned above.
  const std::size_t to = std::clamp(first_point_within(s_.ladder, t, kStepDownFactor), s_.rung + 1, last);
  move_to(to, decision);
  fill_note(decision, kNoteStepDown);
}

void RateController::set_fixed_ladder(bool fixed) {
  s_.fixed_ladder = fixed;
  if (fixed) return;
  // The new point is not reported through a decision; the caller has to read it from point().
  s_.rung = first_point_within(s_.ladder, s_.target_kbps, kReselectFactor);
  s_.rung_windows = 0;
}

// Moves the target and leaves ceiling_kbps as constructed, so the rules may climb past this value
// later.
void RateController::set_max_kbps(std::uint32_t kbps) { set_target(kbps, nullptr); }

void RateController::set_host_kbps(std::optional<std::uint32_t> kbps) { s_.host_kbps = kbps; }

void RateController::set_fec_share(float share) {
  if (!std::isfinite(share)) return;
  // Compared with the last value taken, so a slow drift adds up until it counts. The encoder rate
  // follows at the next set_target or finish.
  if (std::abs(share - s_.fec_share) > kFecShareStep) s_.fec_share = std::max(share, 0.0f);
}

void RateController::reset_delay() {
  s_.delay.reset();
  s_.above_safe_clean = 0;
}

DelayState RateController::on_packet(std::uint32_t rtp_ts, double now_ms) { return s_.delay.update(rtp_ts, now_ms); }

std::optional<RateDecision> RateController::on_fast_delay(double now_ms) {
  // No fast cut while delay alarms are learned as noise or the host has yet to follow the last
  // change.
  if (!std::isfinite(now_ms) || s_.delay_noise || !gate_open()) return std::nullopt;
  if (s_.delay.state != DelayState::Overusing || !s_.delay.overuse_start_ms) return std::nullopt;
  // The overuse must have lasted 500 ms, and below, cuts must be 1500 ms apart, so that one can
  // take effect before the next.
  if (now_ms - *s_.delay.overuse_start_ms < kFastSettleMs) return std::nullopt;
  if (s_.target_kbps <= kFloorKbps || now_ms - s_.last_fast_cut_ms < kFastSpacingMs) return std::nullopt;

  RateDecision decision;
  s_.last_fast_cut_ms = now_ms;
  delay_snapshot();
  const std::uint32_t from = s_.target_kbps;
  back_off(from, s_.climb_probe);
  set_target(cut_85(from, s_.ceiling_kbps), &decision);
  s_.loss_streak = 0;
  set_note(decision, kNoteFastDelay);
  // Forced, so the point may drop at once without its settling windows; the cut's note stays
  // because step_ladder only fills an empty one.
  step_ladder(true, decision);
  return decision;
}

RateDecision RateController::on_report(const RateReport& report) {
  RateDecision decision;

  // Counters.
  bump(s_.since_change);
  bump(s_.since_collapse);
  bump(s_.rung_windows);
  if (s_.climb_probe) bump(s_.climb_windows);
  // Kept from the start of the window, because the rules compare against the probe as it stood
  // when the window was measured.
  const bool climb_probe_set = s_.climb_probe;

  // Round trips. Sums in double precision so that no finite sample overflows them.
  std::uint32_t samples = 0;
  double sum = 0;
  float window_min = 0;
  double jitter_sum = 0;
  std::uint32_t jitter_pairs = 0;
  for (float x : report.rtt_ms) {
    if (!std::isfinite(x) || !(x > 0)) continue;
    if (s_.rtt_floor <= 0 || x < s_.rtt_floor) s_.rtt_floor = x;
    // rtt_last survives from the previous window, so the first sample here also forms a pair.
    // After 40, samples of 42 and 39 give differences of 2 and 3, a jitter of 2.5.
    if (s_.rtt_last > 0) {
      jitter_sum += std::abs(static_cast<double>(x) - s_.rtt_last);
      ++jitter_pairs;
    }
    if (samples == 0 || x < window_min) window_min = x;
    sum += x;
    ++samples;
    s_.rtt_last = x;
  }

  // Loss.
  const std::uint64_t total = static_cast<std::uint64_t>(report.received) + report.lost;
  const float loss = total == 0 ? 0.0f : static_cast<float>(report.lost) / static_cast<float>(total);

  // The window's mean and minimum.
  if (samples >= 1) {
    const float window_mean = static_cast<float>(sum / samples);
    // Two or more samples replace the old figures, while a lone one is averaged with them: an old
    // minimum of 40 and a single 60 give 50. A window without samples keeps the old values.
    if (samples >= 2 || s_.rtt_mean <= 0) {
      s_.rtt_mean = window_mean;
    } else {
      s_.rtt_mean = static_cast<float>((static_cast<double>(s_.rtt_mean) + window_mean) / 2);
    }
    if (samples >= 2 || s_.rtt_min <= 0) {
      s_.rtt_min = window_min;
    } else {
      s_.rtt_min = static_cast<float>((static_cast<double>(s_.rtt_min) + window_min) / 2);
    }
  }

  // The floor drifts up toward a minimum that stays higher.
  if (s_.rtt_floor > 0 && s_.rtt_floor < s_.rtt_min) s_.rtt_floor += (s_.rtt_min - s_.rtt_floor) * kRttFloorDrift;

  // Bloat.
  const float bloat = (s_.rtt_min > 0 && s_.rtt_floor > 0) ? std::max(s_.rtt_min - s_.rtt_floor, 0.0f) : 0.0f;

  // Loss above the learned noise.
  if (loss < s_.loss_floor) s_.loss_floor = loss;
  // The floor follows lower loss at once and is raised only where loss has been judged to be
  // noise. Loss of 0.05 over a floor of 0.02 counts as 0.03.
  const float excess = std::max(loss - s_.loss_floor, 0.0f);

  // The average rate of the 2 s window against half the target.
  s_.under_using = report.bytes != 0 && static_cast<double>(report.bytes) * 8.0 / 1000.0 * 0.5 <
                                            static_cast<double>(s_.target_kbps) * 0.5;

  // Strong bloat or real loss: delay alarms count again.
  if (bloat >= kBloatCut || (total > kRulePackets && excess > kExcessReal)) {
    s_.delay_noise = false;
    s_.delay_noise_streak = 0;
    s_.noise_rate = 0;
  }

  // Delay alarms with a flat round trip and no loss are noise.
  DelayState ds = s_.delay.state;
  if (ds != DelayState::Normal && !s_.delay_noise) {
    if (bloat >= kBloatNoise || excess >= kExcessNoise) {
      s_.delay_noise_streak = 0;
      s_.noise_rate = 0;
    } else {
      // Windows in the Normal state leave this count alone; only real bloat, excess loss or strong
      // evidence above clears it.
      bump(s_.delay_noise_streak);
      if (s_.delay_noise_streak >= kDelayNoiseWindows) {
        s_.delay_noise = true;
        const std::uint32_t r = s_.noise_rate;
        const std::uint32_t safe = s_.noise_safe;
        const std::uint32_t startup = s_.noise_startup;
        const std::size_t rung = s_.noise_rung;
        s_.noise_rate = 0;
        s_.noise_rung = 0;
        s_.noise_safe = 0;
        s_.noise_startup = 0;
        s_.delay_noise_streak = 0;
        // A noise_rate of 0, meaning no snapshot, also lands here, so there is nothing to restore.
        if (r <= s_.target_kbps) {
          set_note(decision, kNoteDelayNoise);
        } else {
          // Undoes the cuts that the false alarms caused. From 2000, two cuts lead to 1700 and
          // 1445; the third alarm brings back 2000 and lifts the safe rate to at least that,
          // within the ceiling.
          s_.safe_kbps = std::min(s_.ceiling_kbps, std::max({s_.safe_kbps, safe, r}));
          s_.startup_windows = std::max(s_.startup_windows, startup);
          set_target(r, &decision);
          if (!s_.fixed_ladder) {
            const std::size_t back = std::min(rung, s_.ladder.size() - 1);
            // Only a move up is taken back; a rung already at or above the stored one stays.
            if (back < s_.rung) move_to(back, decision);
          }
          set_note(decision, kNoteDelayNoiseRestored);
        }
      }
    }
  }

  // Figures of the window.
  if (s_.delay_noise) ds = DelayState::Normal;
  s_.last_window = WindowFigures{
      .loss = loss,
      .excess_loss = excess,
      .rtt_mean = s_.rtt_mean,
      .rtt_bloat = bloat,
      .jitter = jitter_pairs == 0 ? 0.0f : static_cast<float>(jitter_sum / jitter_pairs),
      .modified_trend = static_cast<float>(s_.delay.modified_trend()),
      .delay_state = ds,
  };
  // Cleared here and set again only by a clean, well-filled window, so any other outcome breaks
  // the run.
  const std::uint32_t at_rate_before = s_.at_rate_windows;
  s_.at_rate_windows = 0;

  // Loss recovery, asked for once per controller.
  if (total < kRecoveryPackets) {
    s_.recovery_streak = 0;
  } else {
    if (loss > kLossRecovery) {
      bump(s_.recovery_streak);
    } else {
      s_.recovery_streak = 0;
    }
    // Past mode 254 there is no stronger mode to ask for.
    if ((loss > kLossRecoveryNow || s_.recovery_streak >= 2) && !s_.recovery_sent && s_.recovery_base < kNoRecovery - 1) {
      // The base is below 254 here, so the sum cannot reach 255, which means no request.
      decision.recovery = static_cast<std::uint8_t>(s_.recovery_base + 1);
      s_.recovery_sent = true;
      set_note(decision, kNoteRecovery);
    }
  }

  // A probe down under way is judged instead of the rules.
  if (s_.probe_down) {
    // Cleared first; evaluate_probe_down sets it again if it needs another window.
    s_.probe_down = false;
    evaluate_probe_down(loss, decision);
  } else {
    apply_rules(report, loss, total, ds, at_rate_before, climb_probe_set, decision);
  }

  // Every path ends here.
  finish(decision);
  return decision;
}

void RateController::apply_rules(const RateReport& report, float loss, std::uint64_t total, DelayState ds,
                                 std::uint32_t at_rate_before, bool climb_probe_set, RateDecision& decision) {
  if (!gate_open()) {
    s_.below_safe_clean = 0;
    return;
  }
  const float bloat = s_.last_window.rtt_bloat;
  const float excess = s_.last_window.excess_loss;
  const float latest_bloat = std::max(s_.rtt_last - s_.rtt_floor, 0.0f);
  // High bloat counts only if the latest round trip is still high. With a floor of 40, a minimum
  // of 80 and a last sample of 45, the queue has drained and no bloat cut follows.
  const bool confirmed =
      (bloat < kBloatNoise || (latest_bloat >= kBloatNoise && s_.rtt_floor > 0 && s_.rtt_last > 0)) &&
      ds != DelayState::Underusing;
  const bool queued =
      (bloat >= kBloatNoise || ds == DelayState::Underusing) ? confirmed : ds == DelayState::Overusing;
  const std::uint32_t target = s_.target_kbps;
  const std::uint32_t ceiling = s_.ceiling_kbps;

  // The rules, in order; the first that applies wins. Delay overuse.
  if (ds == DelayState::Overusing && target > kFloorKbps && s_.since_change != 0) {
    delay_snapshot();
    back_off(target, climb_probe_set);
    set_target(cut_85(target, ceiling), &decision);
    s_.loss_streak = 0;
    set_note(decision, kNoteDelayOveruse);
    return;
  }

  // Round-trip bloat.
  if (bloat >= kBloatCut && confirmed && target > kFloorKbps && s_.since_change != 0) {
    back_off(target, climb_probe_set);
    if (bloat >= kBloatSevere) {
      set_target(cut_half(target, ceiling), &decision);
      set_note(decision, kNoteRttSevere);
    } else {
      set_target(cut_70(target, ceiling), &decision);
      set_note(decision, kNoteRttBloat);
    }
    return;
  }

  // Loss over enough packets.
  if (total > kRulePackets) {
    // Uses the raw loss, not the excess, so that a high learned floor cannot hide severe loss.
    if (loss > kSevereLoss && target > kFloorKbps) {
      back_off(target, climb_probe_set);
      set_target(cut_half(target, ceiling), &decision);
      set_note(decision, kNoteSevereLoss);
      return;
    }
    if (excess > kExcessReal) {
      bump(s_.loss_streak);
      s_.below_safe_clean = 0;
      s_.above_safe_clean = 0;
      s_.clean_streak = 0;
      // Needs a second lossy window and some distance from the last change, so one burst does not
      // move the rate.
      if (s_.since_change > 2 && s_.loss_streak >= 2 && target > kFloorKbps) {
        if (queued) {
          back_off(target, climb_probe_set);
          set_target(times(target, 7, 10), &decision);
          set_note(decision, kNoteQueuedLoss);
        } else {
          // A flat link leaves open whether loss depends on the rate, so the target drops to 80 %
          // as a test. back_off is not called yet, which keeps the safe rate and the collapse
          // record intact if the test fails.
          s_.loss_streak = 0;
          s_.probe_down = true;
          s_.probe_down_rate = target;
          s_.probe_down_loss = loss;
          s_.probe_down_windows = 0;
          s_.probe_down_loss_sum = 0;
          s_.probe_down_fec = s_.fec_share;
          set_target(times(target, 4, 5), &decision);
          set_note(decision, kNoteProbeDown);
        }
      }
      return;
    }
  }

  // An unsettled window.
  if (ds == DelayState::Underusing || total == 0 || excess >= kExcessNoise || queued) {
    s_.loss_streak = 0;
    s_.below_safe_clean = 0;
    s_.above_safe_clean = 0;
    // Only small excess loss on a flat link with over 100 packets can count toward noise. A steady
    // 1 % over a floor of 0 is learned in the fifth such window, after which the excess is 0.
    if (ds == DelayState::Underusing || total <= kRulePackets || excess > kExcessReal || excess <= 0 || queued) {
      s_.mild_loss_streak = 0;
    } else {
      bump(s_.mild_loss_streak);
      if (s_.mild_loss_streak > kMildLossWindows) {
        s_.mild_loss_streak = 0;
        s_.loss_floor = std::max(s_.loss_floor, loss);
        set_note(decision, kNoteMildLossNoise);
      }
    }
    return;
  }

  // A clean window.
  if (report.bytes != 0 && !s_.under_using) {
    s_.at_rate_windows = at_rate_before == kMaxCount ? kMaxCount : at_rate_before + 1;
    if (s_.at_rate_windows >= kBestHeldWindows) s_.best_kbps = std::max(s_.best_kbps, target);
  }
  s_.loss_streak = 0;
  s_.mild_loss_streak = 0;
  // The probe has held for ten windows, so the wait before the next one is halved, down to 30 at
  // least.
  if (climb_probe_set && s_.climb_windows > kClimbProbeSuccess) {
    s_.climb_probe = false;
    s_.hold_windows = std::max(s_.hold_windows / 2, kMinHoldWindows);
  }
  bump(s_.clean_streak);
  // After a collapse at 3000, targets above 1500 count as near and climb more patiently. Before
  // any collapse the record is 0, which also counts as near.
  const bool near = static_cast<std::uint64_t>(s_.collapse_kbps) < 2ull * target;
  // A stream that does not fill its target says nothing about whether a higher rate would hold, so
  // it does not climb.
  if (s_.under_using) return;

  if (target < s_.safe_kbps) {
    bump(s_.below_safe_clean);
    s_.above_safe_clean = 0;
    const bool startup = s_.startup_windows > 0;
    if (startup || s_.below_safe_clean >= (near ? kBelowSafeNear : kBelowSafeFar)) {
      s_.below_safe_clean = 0;
      const double f = startup ? kStartupClimb : kClimb;
      // Never climbs past the safe rate: in startup, 1000 with a safe rate of 1700 goes to 1500
      // and then 1700.
      const double k = std::max(static_cast<double>(kFloorKbps),
                                std::min({static_cast<double>(target) * f, static_cast<double>(s_.safe_kbps),
                                          static_cast<double>(ceiling)}));
      set_target(saturate_u32(k), &decision);
      set_note(decision, startup ? kNoteStartupProbe : kNoteClimb);
    }
    return;
  }

  bump(s_.above_safe_clean);
  s_.below_safe_clean = 0;
  // At the safe rate, the only way up is to raise that rate too. Near the collapse this takes
  // hold_windows clean windows and adds 10 %, so 1700 becomes 1870; back_off checks climb_windows
  // to see how soon it failed.
  if (s_.above_safe_clean >= (near ? s_.hold_windows : kAboveSafeFar) && s_.safe_kbps < ceiling) {
    const std::uint64_t p = near ? kProbeNear : kProbeFar;
    const std::uint32_t v = std::min(saturate_u32(p * target / 100), ceiling);
    s_.safe_kbps = std::max(s_.safe_kbps, v);
    s_.above_safe_clean = 0;
    s_.climb_probe = true;
    s_.climb_windows = 0;
    set_target(p * target < 100ull * kFloorKbps ? kFloorKbps : v, &decision);
    set_note(decision, near ? kNoteProbeCeiling : kNoteProbeFar);
  }
}

// Averages the loss of two windows at the lower rate. If 10 % loss started the probe, an average
// up to 6 % means loss followed the rate and the cut stays; 9 % means it did not, so it becomes
// the floor and the old rate returns.
void RateController::evaluate_probe_down(float loss, RateDecision& decision) {
  const std::uint32_t w = s_.probe_down_windows == kMaxCount ? kMaxCount : s_.probe_down_windows + 1;
  const float sum = loss + s_.probe_down_loss_sum;
  if (w < 2) {
    s_.probe_down = true;
    s_.probe_down_windows = 1;
    s_.probe_down_loss_sum = sum;
    return;
  }
  // A changed parity share alters the video rate on its own, so the comparison would prove
  // nothing; the old rate is restored and nothing is learned.
  if (std::abs(s_.fec_share - s_.probe_down_fec) <= kFecChangeTolerance) {
    const float average = sum / static_cast<float>(w);
    if (average <= s_.probe_down_loss * kProbeFollowed) {
      // Backs off from the rate before the probe: for 2000 the safe rate becomes 1700 while the
      // target stays at 1600.
      back_off(s_.probe_down_rate, s_.climb_probe);
      set_note(decision, kNoteProbeKept);
    } else {
      s_.loss_floor = std::max(s_.loss_floor, average);
      set_target(s_.probe_down_rate, &decision);
      set_note(decision, kNoteProbeRestored);
    }
    return;
  }
  set_target(s_.probe_down_rate, &decision);
  set_note(decision, kNoteProbeInconclusive);
}

void RateController::finish(RateDecision& decision) {
  // Windows that under-use the target do not spend the startup allowance.
  if (!s_.under_using && s_.startup_windows > 0) --s_.startup_windows;
  // Runs after the rules so that the point is chosen for the final target.
  step_ladder(false, decision);
  // Catches a parity share that changed while no rule called set_target.
  const std::uint32_t e = encoder_rate(s_.target_kbps);
  if (e != s_.encoder_kbps) {
    s_.encoder_kbps = e;
    if (!decision.kbps) {
      decision.kbps = e;
      fill_note(decision, kNoteFecShare);
    }
  }
}

}  // namespace kestrune::core::adapt

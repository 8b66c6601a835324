#pragma once
// The viewer's adaptive bitrate controller: once per 2 s statistics window
// (and, for a strong delay signal, in between) it turns loss, round-trip
// times, the stream's fill and the delay trend into an encoder rate, an
// operating point and a loss-recovery request. It learns which alarms are
// noise. Pure: no clock, no I/O; every time comes from the caller.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrune-core/adapt/delay.hpp"
#include "kestrune-core/adapt/ladder.hpp"
#include "kestrune-core/pipeline/video_codec.hpp"

namespace kestrune::core::adapt {

inline constexpr std::uint32_t kFloorKbps = 300;
inline constexpr std::uint8_t kNoRecovery = 255;

// Notes: which rule moved the decision.
inline constexpr std::string_view kNoteDelayOveruse = "delay overuse → ×0.85";
inline constexpr std::string_view kNoteRttSevere = "rtt bloat severe → halve";
inline constexpr std::string_view kNoteRttBloat = "rtt bloat → ×0.7";
inline constexpr std::string_view kNoteSevereLoss = "severe loss → halve";
inline constexpr std::string_view kNoteQueuedLoss = "sustained loss with a queued link → ×0.7";
inline constexpr std::string_view kNoteProbeDown = "sustained loss, flat link → probe down";
inline constexpr std::string_view kNoteMildLossNoise = "steady mild loss on a flat link — learned as noise";
inline constexpr std::string_view kNoteStartupProbe = "startup probe ×1.5";
inline constexpr std::string_view kNoteClimb = "clean → climb toward ceiling";
inline constexpr std::string_view kNoteProbeCeiling = "long clean stretch at ceiling → probe +10%";
inline constexpr std::string_view kNoteProbeFar = "clean far under the rate before the collapse → probe ×1.25";
inline constexpr std::string_view kNoteProbeKept = "sustained loss followed the rate — kept the lower rate";
inline constexpr std::string_view kNoteProbeRestored =
    "sustained loss did not follow the rate — learned as noise, restored";
inline constexpr std::string_view kNoteProbeInconclusive = "probe down inconclusive (fec changed) — restored";
inline constexpr std::string_view kNoteFecShare = "fec share changed";
inline constexpr std::string_view kNoteFastDelay = "delay overuse (fast) → ×0.85";
inline constexpr std::string_view kNoteRecovery = "loss → recovery mode";
inline constexpr std::string_view kNoteDelayNoise = "delay alarms with a flat RTT and no loss — learned as noise";
inline constexpr std::string_view kNoteDelayNoiseRestored =
    "delay alarms with a flat RTT and no loss — learned as noise, restored";
inline constexpr std::string_view kNoteStepUp = "clean with headroom → step up";
inline constexpr std::string_view kNoteStepDown = "target under the point's minimum → step down";

struct RateSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t max_kbps = 0;
  std::uint32_t start_kbps = 0;  // 0: start at the ceiling
  std::uint32_t startup_windows = 0;
  pipeline::VideoCodec codec = pipeline::VideoCodec::H264;
  std::uint8_t recovery_base = 0;  // the loss-recovery mode in use
  bool ladder = false;             // the operating point may be followed
  bool high_rate = false;
};

// One statistics window as the caller measured it.
struct RateReport {
  std::vector<float> rtt_ms;
  std::uint64_t bytes = 0;
  std::uint32_t received = 0;
  std::uint32_t lost = 0;
};

struct RateDecision {
  std::optional<std::uint32_t> kbps;  // the new encoder rate
  std::string_view note;              // one of the notes above, or empty
  std::optional<OperatingPoint> point;
  std::uint8_t recovery = kNoRecovery;  // the loss-recovery mode to ask for
  bool has_recovery() const { return recovery != kNoRecovery; }
};

// The figures of the last statistics window, for the caller's log.
struct WindowFigures {
  float loss = 0;
  float excess_loss = 0;
  float rtt_mean = 0;
  float rtt_bloat = 0;
  float jitter = 0;
  float modified_trend = 0;
  DelayState delay_state = DelayState::Normal;
};

// Everything the controller knows; the caller reads it, and writes only
// `host_kbps` and `fec_share` through the controller.
struct RateState {
  DelayDetector delay;

  Ladder ladder;
  std::size_t rung = 0;
  std::uint32_t rung_windows = 2;
  bool fixed_ladder = true;

  std::uint32_t target_kbps = kFloorKbps;
  std::uint32_t ceiling_kbps = kFloorKbps;
  std::uint32_t safe_kbps = kFloorKbps;  // climbing above it is cautious
  std::uint32_t encoder_kbps = kFloorKbps;
  std::uint32_t best_kbps = 0;      // held for 15 windows; 0: nothing to remember
  std::uint32_t collapse_kbps = 0;  // the rate before the last collapse

  // Window counters, saturating.
  std::uint32_t since_change = 3;
  std::uint32_t since_collapse = 11;
  std::uint32_t at_rate_windows = 0;
  std::uint32_t below_safe_clean = 0;
  std::uint32_t above_safe_clean = 0;
  std::uint32_t hold_windows = 30;  // clean windows at the safe rate before probing above it
  std::uint32_t loss_streak = 0;
  std::uint32_t recovery_streak = 0;
  std::uint32_t mild_loss_streak = 0;
  std::uint32_t clean_streak = 0;
  std::uint32_t startup_windows = 0;

  float loss_floor = 0;  // loss treated as noise
  float rtt_floor = 0;   // lowest round trip seen, drifting up slowly
  float rtt_mean = 0;
  float rtt_min = 0;
  float rtt_last = 0;

  bool delay_noise = false;
  std::uint32_t delay_noise_streak = 0;
  std::uint32_t noise_rate = 0;  // snapshot at a delay cut; 0: none
  std::size_t noise_rung = 0;
  std::uint32_t noise_safe = 0;
  std::uint32_t noise_startup = 0;

  bool probe_down = false;
  std::uint32_t probe_down_rate = 0;
  float probe_down_loss = 0;
  std::uint32_t probe_down_windows = 0;
  float probe_down_loss_sum = 0;
  float probe_down_fec = 0;

  bool climb_probe = false;
  std::uint32_t climb_windows = 0;

  double last_fast_cut_ms = -1e9;

  std::optional<std::uint32_t> host_kbps;  // what the host reports for its encoder
  float fec_share = 0;                     // parity share of the received stream

  WindowFigures last_window;
  bool under_using = false;
  bool recovery_sent = false;
  std::uint8_t recovery_base = 0;
};

class RateController {
 public:
  explicit RateController(const RateSettings& settings);

  RateDecision on_report(const RateReport& report);
  // Between windows, on the caller's millisecond clock: a cut on a sustained delay overuse.
  std::optional<RateDecision> on_fast_delay(double now_ms);
  // Every received video frame (its RTP timestamp, the arrival of its last packet).
  DelayState on_packet(std::uint32_t rtp_ts, double now_ms);

  // The target within 300 … ceiling, without a decision.
  void set_max_kbps(std::uint32_t kbps);
  // Set: the point never changes. Cleared: the point is chosen afresh for the target.
  void set_fixed_ladder(bool fixed);
  void set_host_kbps(std::optional<std::uint32_t> kbps);
  // Taken when it moves by more than 0.001; negative counts as 0, non-finite is ignored.
  void set_fec_share(float share);
  // The detector back to its first state, and the climb above the safe rate starts over.
  void reset_delay();

  const RateState& state() const { return s_; }
  const OperatingPoint& point() const { return s_.ladder[s_.rung]; }

  // E(t): the target less the parity overhead, never below min(t, 300).
  std::uint32_t encoder_rate(std::uint32_t target_kbps) const;

  void step_ladder(bool force, RateDecision& decision);

 private:
  void set_target(std::uint32_t kbps, RateDecision* decision);
  void back_off(std::uint32_t rate_kbps, bool climb_probe_set);
  void delay_snapshot();
  bool gate_open() const;
  void move_to(std::size_t rung, RateDecision& decision);
  void finish(RateDecision& decision);
  void apply_rules(const RateReport& report, float loss, std::uint64_t total, DelayState ds,
                   std::uint32_t at_rate_before, bool climb_probe_set, RateDecision& decision);
  void evaluate_probe_down(float loss, RateDecision& decision);

  RateState s_;
};

}  // namespace kestrune::core::adapt

/*
 * Judges from frame timestamps and arrival times whether delay is growing. Each update adds the
 * gap between arrival spacing and timestamp spacing to a running sum, smooths it, fits a line
 * through the last 20 points and compares the scaled slope with a threshold that itself follows
 * the slope. All of this lives in the detector between calls, so one detector must be fed a single
 * stream, in arrival order.
 */
#include "kestrune-core/adapt/delay.hpp"

#include <algorithm>
#include <cmath>

#include "kestrune-core/adapt/saturate.hpp"

namespace kestrune::core::adapt {

namespace {

constexpr double kTicksPerMs = 90.0;
constexpr double kMaxFrameGapMs = 5000.0;
// 0.1 as the complement of the smoothing factor, exactly as it rounds.
constexpr double kSmoothing = 0.9;
constexpr double kSmoothingWeight = 1.0 - kSmoothing;
constexpr std::uint32_t kMinDeltas = 2;
constexpr std::uint32_t kTrendDeltaCap = 60;
constexpr double kTrendGain = 4.0;
constexpr double kOveruseTimeMs = 10.0;
constexpr std::uint32_t kOveruseCount = 2;
constexpr double kAdaptBand = 15.0;
constexpr double kMaxAdaptDtMs = 100.0;
constexpr double kGainDown = 0.039;
constexpr double kGainUp = 0.0087;
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;

}  // namespace

// The frame count acts as a ramp, so an early slope weighs less: a trend of 0.1 gives 8 after 20
// deltas and 24 from 60 on.
double DelayDetector::modified_trend() const {
  return static_cast<double>(std::min(deltas, kTrendDeltaCap)) * trend * kTrendGain;
}

void DelayDetector::reset() { *this = DelayDetector{}; }

DelayState DelayDetector::update(std::uint32_t rtp_ts, double now_ms) {
  if (!std::isfinite(now_ms)) return state;
  if (!previous) {
    previous = DelayPacket{rtp_ts, now_ms};
    first_arrival_ms = now_ms;
    return state;
  }
  const double arrival_delta = now_ms - previous->arrival_ms;
  const std::uint32_t previous_ts = previous->rtp_ts;
  // Replaced before the checks below, so a rejected frame still becomes the base for the next one
  // and a single jump costs one measurement.
  previous = DelayPacket{rtp_ts, now_ms};
  if (!std::isfinite(arrival_delta) || arrival_delta < 0) return state;
  // The unsigned difference survives timestamp wraparound: 4294967000 to 2704 is 3000 ticks, or
  // 33.3 ms. An older timestamp comes out negative and is dropped below.
  const auto ticks = static_cast<std::int32_t>(rtp_ts - previous_ts);
  const double ts_delta = static_cast<double>(ticks) / kTicksPerMs;
  if (!(ts_delta > 0 && ts_delta <= kMaxFrameGapMs)) return state;

  bump(deltas);
  accumulated_delay += arrival_delta - ts_delta;
  smoothed_delay = kSmoothingWeight * accumulated_delay + kSmoothing * smoothed_delay;

  const DelayPoint point{now_ms - first_arrival_ms.value_or(now_ms), smoothed_delay};
  if (ring_count < kDelayRingPoints) {
    ring[(ring_start + ring_count) % kDelayRingPoints] = point;
    ++ring_count;
  } else {
    ring[ring_start] = point;
    ring_start = (ring_start + 1) % kDelayRingPoints;
  }

  // Least-squares slope of smoothed delay over arrival time. Until the ring is full the trend
  // stays 0, which yields Normal.
  if (ring_count == kDelayRingPoints) {
    double sum_x = 0;
    double sum_y = 0;
    for (std::size_t i = 0; i < kDelayRingPoints; ++i) {
      const DelayPoint& p = ring[(ring_start + i) % kDelayRingPoints];
      sum_x += p.x;
      sum_y += p.y;
    }
    const double mean_x = sum_x / static_cast<double>(kDelayRingPoints);
    const double mean_y = sum_y / static_cast<double>(kDelayRingPoints);
    double sxx = 0;
    double sxy = 0;
    for (std::size_t i = 0; i < kDelayRingPoints; ++i) {
      const DelayPoint& p = ring[(ring_start + i) % kDelayRingPoints];
      sxx += (p.x - mean_x) * (p.x - mean_x);
      sxy += (p.x - mean_x) * (p.y - mean_y);
    }
    // A slope that overflowed says nothing; the last good one stands.
    if (sxx > 0 && std::isfinite(sxy / sxx)) trend = sxy / sxx;
  }

  if (deltas < kMinDeltas) {
    state = DelayState::Normal;
    return state;
  }

  const double modified = modified_trend();
  if (modified <= threshold) {
    overuse_time = kNoOveruseTime;
    overuse_counter = 0;
    previous_trend = trend;
    state = modified < -threshold ? DelayState::Underusing : DelayState::Normal;
    overuse_start_ms.reset();
  } else {
    // The first frame above the threshold counts for half its spacing. At 33.3 ms spacing that is
    // 16.7 ms with a count of 1, so overuse needs a second such frame and a trend that has not
    // fallen.
    overuse_time = overuse_time == kNoOveruseTime ? ts_delta / 2 : overuse_time + ts_delta;
    bump(overuse_counter);
    if (overuse_time > kOveruseTimeMs && overuse_counter >= kOveruseCount && trend >= previous_trend) {
      overuse_time = 0;
      overuse_counter = 0;
      previous_trend = trend;
      if (state != DelayState::Overusing) overuse_start_ms = now_ms;
      state = DelayState::Overusing;
    } else {
      previous_trend = trend;
      if (state != DelayState::Overusing) overuse_start_ms.reset();
    }
  }

  const double magnitude = std::abs(modified);
  // A magnitude more than 15 above the threshold is left out, so a sudden spike does not raise the
  // limit it is measured against.
  if (last_threshold_update_ms && magnitude <= threshold + kAdaptBand) {
    const double dt = std::clamp(now_ms - *last_threshold_update_ms, 0.0, kMaxAdaptDtMs);
    const double k = magnitude < threshold ? kGainDown : kGainUp;
    // With a threshold of 12.5 and dt of 20 ms, a magnitude of 20 raises it to about 13.8 and one
    // of 10 lowers it to 10.55.
    threshold = std::clamp(threshold + (magnitude - threshold) * k * dt, kMinThreshold, kMaxThreshold);
  }
  last_threshold_update_ms = now_ms;
  return state;
}

}  // namespace kestrune::core::adapt

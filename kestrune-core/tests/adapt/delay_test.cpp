#include "kestrune-core/adapt/delay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrune::core::adapt {
namespace {

constexpr std::uint32_t kFrameTicks = 2700;  // 30 ms at 90 kHz
constexpr double kFrameMs = 30;

// A detector fed `n` frames of a path whose delay grows by `growth_ms` a frame.
DelayDetector fed(int n, double growth_ms, std::uint32_t first_ts = 0) {
  DelayDetector d;
  for (int i = 0; i < n; ++i) {
    d.update(first_ts + static_cast<std::uint32_t>(i) * kFrameTicks, i * (kFrameMs + growth_ms));
  }
  return d;
}

TEST(DelayDetector, FirstPacketOnlyRecords) {
  DelayDetector d;
  EXPECT_EQ(d.update(1234, 50.0), DelayState::Normal);
  EXPECT_EQ(d.previous, (DelayPacket{1234, 50.0}));
  EXPECT_EQ(d.first_arrival_ms, 50.0);
  DelayDetector expected;
  expected.previous = d.previous;
  expected.first_arrival_ms = 50.0;
  EXPECT_EQ(d, expected);
}

// Packets the detector skips: only the stored previous packet changes (nothing at all
// for an arrival time that is not finite).
TEST(DelayDetector, SkippedPacketsTable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::int64_t ticks;  // after the last frame's timestamp
    double after_ms;     // after the last frame's arrival
    bool previous_moves;
  };
  const Case cases[] = {
      {"equal timestamp", 0, 30, true},
      {"one tick older", -1, 30, true},
      {"older by wrapping half the range", std::int64_t{1} << 31, 30, true},
      {"more than 5 s newer", 450001, 5000, true},
      {"arrival before the previous", kFrameTicks, -0.001, true},
      {"arrival not a number", kFrameTicks, std::nan(""), false},
      {"arrival infinite", kFrameTicks, kInf, false},
      {"arrival minus infinite", kFrameTicks, -kInf, false},
  };
  for (const auto& c : cases) {
    DelayDetector d = fed(30, 2);
    const DelayDetector before = d;
    const std::uint32_t ts = before.previous->rtp_ts + static_cast<std::uint32_t>(c.ticks);
    const double at = before.previous->arrival_ms + c.after_ms;
    EXPECT_EQ(d.update(ts, at), before.state) << c.what;
    DelayDetector expected = before;
    if (c.previous_moves) expected.previous = DelayPacket{ts, at};
    EXPECT_EQ(d, expected) << c.what;
  }
}

TEST(DelayDetector, TakenGapsTable) {
  struct Case {
    const char* what;
    std::uint32_t from_ts;
    std::uint32_t to_ts;
    double ts_delta_ms;
  };
  const Case cases[] = {
      {"exactly 5 s", 1000, 451000, 5000.0},
      {"one tick", 1000, 1001, 1.0 / 90},
      {"across the wrap", 4294967196u, 2600, 30.0},
  };
  for (const auto& c : cases) {
    DelayDetector d;
    d.update(c.from_ts, 0);
    d.update(c.to_ts, 40);
    EXPECT_EQ(d.deltas, 1u) << c.what;
    EXPECT_DOUBLE_EQ(d.accumulated_delay, 40 - c.ts_delta_ms) << c.what;
    // 0.1 is 1 − 0.9 as it rounds, not the literal 0.1.
    EXPECT_EQ(d.smoothed_delay, (1.0 - 0.9) * (40 - c.ts_delta_ms)) << c.what;
  }
}

TEST(DelayDetector, ConstantSpacingHasNoTrend) {
  DelayDetector d;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(d.update(static_cast<std::uint32_t>(i) * kFrameTicks, i * kFrameMs), DelayState::Normal);
  }
  EXPECT_EQ(d.trend, 0.0);
  EXPECT_EQ(d.accumulated_delay, 0.0);
  EXPECT_EQ(d.ring_count, kDelayRingPoints);
}

// The first threshold update only records its time; adaptation starts at the next one
// and cannot take the threshold under 6 (a flat path pulls it down hard).
TEST(DelayDetector, ThresholdFirstUpdateAndFloor) {
  DelayDetector d = fed(2, 0);
  EXPECT_FALSE(d.last_threshold_update_ms) << "one delta is not enough to judge";
  d.update(2 * kFrameTicks, 2 * kFrameMs);
  EXPECT_EQ(d.last_threshold_update_ms, 2 * kFrameMs);
  EXPECT_EQ(d.threshold, kDelayFirstThreshold);
  d.update(3 * kFrameTicks, 3 * kFrameMs);
  EXPECT_EQ(d.threshold, 6.0);  // 12.5 − 12.5 × 0.039 × 30 would be −2.125
}

// A path that drains fast: the arrival spacing is 100 ms while the timestamps step 352.9 ms,
// so the trend is about −2.53 and the modified trend about −607.
DelayDetector draining() {
  DelayDetector d;
  for (int i = 0; i < 80; ++i) d.update(static_cast<std::uint32_t>(i) * 31762, i * 100.0);
  return d;
}

TEST(DelayDetector, ThresholdBandAndCeiling) {
  const DelayDetector base = draining();
  EXPECT_EQ(base.state, DelayState::Underusing);
  // Far beyond the threshold: no adaptation after the floor was reached early on.
  EXPECT_EQ(base.threshold, 6.0);

  auto next_magnitude = [&] {
    DelayDetector probe = base;
    probe.update(80 * 31762, 8000.0);
    return std::abs(probe.modified_trend());
  };
  const double m = next_magnitude();
  ASSERT_GT(m, 600.0);
  ASSERT_LE(m, 615.0);

  struct Case {
    const char* what;
    double threshold;
    double since_update_ms;
    double want;
  };
  const Case cases[] = {
      {"more than 15 under the trend: kept", m - 15.5, 10, m - 15.5},
      {"within 15 under it: adapts up by 0.0087 a ms", m - 14.5, 10, (m - 14.5) + 14.5 * 0.0087 * 10},
      {"dt is clamped to 100 ms, the result to 600", 599.0, 1000, 600.0},
  };
  for (const auto& c : cases) {
    DelayDetector d = base;
    d.threshold = c.threshold;
    d.last_threshold_update_ms = 8000.0 - c.since_update_ms;
    d.update(80 * 31762, 8000.0);
    EXPECT_DOUBLE_EQ(d.threshold, c.want) << c.what;
    EXPECT_EQ(d.last_threshold_update_ms, 8000.0) << c.what;
  }
}

// Overuse begins only when the overuse time exceeds 10 ms, the counter is at least 2 and the
// trend is not below the previous one; its start time is set at that moment only.
TEST(DelayDetector, OveruseStartSetOnEntering) {
  DelayDetector d;
  std::optional<double> start;
  int entered = 0;
  DelayState before = DelayState::Normal;
  for (int i = 0; i < 80; ++i) {
    const double at = i < 40 ? i * 32.0 : 39 * 32.0 + (i - 39) * 26.0;
    const DelayState s = d.update(static_cast<std::uint32_t>(i) * kFrameTicks, at);
    if (s == DelayState::Overusing && before != DelayState::Overusing) {
      ++entered;
      EXPECT_EQ(d.overuse_start_ms, at);
      EXPECT_EQ(d.overuse_counter, 0u);
      EXPECT_EQ(d.overuse_time, 0.0);
      start = d.overuse_start_ms;
    } else if (s == DelayState::Overusing) {
      EXPECT_EQ(d.overuse_start_ms, start) << "kept while overusing, packet " << i;
    } else {
      EXPECT_FALSE(d.overuse_start_ms) << "packet " << i;
    }
    before = s;
  }
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(before, DelayState::Underusing);
}

TEST(DelayDetector, CountersSaturate) {
  DelayDetector d = fed(30, 2);
  d.deltas = std::numeric_limits<std::uint32_t>::max() - 1;
  d.update(30 * kFrameTicks, 30 * 32.0);
  d.update(31 * kFrameTicks, 31 * 32.0);
  EXPECT_EQ(d.deltas, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(d.modified_trend(), 60 * d.trend * 4);
}

TEST(DelayDetector, ResetIsAFreshDetector) {
  DelayDetector d = fed(40, 2);
  ASSERT_EQ(d.state, DelayState::Overusing);
  d.reset();
  EXPECT_EQ(d, DelayDetector{});
  EXPECT_EQ(d.threshold, 12.5);
  EXPECT_EQ(d.overuse_time, -1.0);
}

}  // namespace
}  // namespace kestrune::core::adapt

/*
 * Drives the rate controller through its public calls and checks the state it keeps after each
 * one. The constructor turns the settings into a ceiling, a target and a ladder point. on_packet
 * feeds the embedded delay detector, and on_report closes a window that also reads that detector,
 * so packets must go in before the report that should see them. The setters change the limits
 * between windows, and the encoder rate follows from the target and the FEC share. The tables pin
 * exact figures and boundaries, while the random run at the end checks ranges only.
 */
#include "kestrune-core/adapt/controller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace kestrune::core::adapt {
namespace {

// A start rate of 0 means that the target starts at the ceiling. Tests that count clean windows
// from the very first report pass a startup of 0 in place of the 12 windows used here.
RateSettings settings_1080p60(std::uint32_t max_kbps, std::uint32_t start_kbps = 0, std::uint32_t startup = 12) {
  RateSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.max_kbps = max_kbps;
  s.start_kbps = start_kbps;
  s.startup_windows = startup;
  s.ladder = true;
  return s;
}

// A clean window that fills the given rate.
RateReport clean(std::uint32_t kbps, std::vector<float> rtt = {20, 21, 20, 22}) {
  // One kbit/s over a window of two seconds is 250 bytes, so 8000 kbit/s gives 2,000,000 bytes.
  // The rate is widened before the multiplication because the product of a large rate would not
  // fit 32 bits.
  return RateReport{std::move(rtt), std::uint64_t{kbps} * 250, 1000, 0};
}

// Frames of a queue that grows by 2 ms per 30 ms frame: overuse from the 31st frame on.
void feed_overuse(RateController& c) {
  // The timestamps step 2700 ticks, 30 ms at 90 kHz, while the arrivals step 32 ms. The ASSERT
  // below leaves only this helper when it fails, and the calling test runs on.
  for (std::uint32_t i = 0; i < 32; ++i) c.on_packet(i * 2700, i * 32.0);
  ASSERT_EQ(c.state().delay.state, DelayState::Overusing);
}

TEST(RateController, ReselectionTable) {
  struct Case {
    std::uint32_t target;
    std::size_t rung;
  };
  // The choice holds 85 % of the target against each point's minimum: 9412 gives 8000.2 and keeps
  // the 8000 kbit/s point, 9411 gives 7999.35 and drops to the next.
  const Case cases[] = {{20000, 0}, {9412, 0}, {9411, 1}, {3000, 3}, {2941, 4}, {300, 5}};
  for (const auto& c : cases) {
    RateController rc(settings_1080p60(20000));
    // The ladder is fixed first so that lowering the target cannot move the point. Releasing it
    // then makes one choice from the new target at once, without waiting for a report.
    rc.set_fixed_ladder(true);
    rc.set_max_kbps(c.target);
    EXPECT_EQ(rc.state().rung, 0u) << "fixed: the point stays";
    rc.set_fixed_ladder(false);
    EXPECT_EQ(rc.state().rung, c.rung) << c.target;
    // The constructor leaves this count at 2, so 0 shows that the choice restarts it even when it
    // lands on point 0 again, as for 20000.
    EXPECT_EQ(rc.state().rung_windows, 0u);
    EXPECT_FALSE(rc.state().fixed_ladder);
    EXPECT_EQ(rc.point(), rc.state().ladder[c.rung]);
  }
}

TEST(RateController, EncoderRateTable) {
  struct Case {
    float share;
    std::uint32_t target;
    std::uint32_t want;
  };
  // The rate is the target divided by one plus the share, cut to a whole number and held at
  // min(target, 300) or above: 8000 / 1.25 is 6400, and 301 / 2 is 150.5, which the limit lifts to
  // 300.
  const Case cases[] = {
      {0, 8000, 8000},
      {0.25f, 8000, 6400},
      {1.0f, 301, 300},  // never under min(t, 300)
      {1.0f, 200, 200},
      {0.1f, 8000, 7272},  // 7272.727 truncated
      {0, 4294967295u, 4294967295u},  // 2^32 as a float saturates
      {1e30f, 8000, 300},
  };
  for (const auto& c : cases) {
    RateController rc(settings_1080p60(8000));
    rc.set_fec_share(c.share);
    // The argument is used as given and not clamped to this controller's ceiling of 8000, which is
    // why the largest 32-bit rate comes back whole.
    EXPECT_EQ(rc.encoder_rate(c.target), c.want) << c.share << " " << c.target;
  }
}

TEST(RateController, FecShareIsTakenOnlyWhenItMoves) {
  RateController rc(settings_1080p60(8000));
  struct Step {
    float given;
    float kept;
  };
  // The rows share one controller, so their order matters: each starts from the share the row
  // before left. A change must exceed 0.001 to count. 0.002 is only 0.0009 away from 0.0011 and is
  // dropped, and a negative share ends as 0.
  const Step steps[] = {
      {0.001f, 0}, {0.0011f, 0.0011f}, {0.002f, 0.0011f}, {-0.5f, 0}, {std::nanf(""), 0},
      {std::numeric_limits<float>::infinity(), 0}, {0.25f, 0.25f}, {0.2505f, 0.25f},
  };
  for (const auto& s : steps) {
    rc.set_fec_share(s.given);
    EXPECT_EQ(rc.state().fec_share, s.kept) << s.given;
  }
}

TEST(RateController, SetMaxKbpsClampsWithoutADecision) {
  RateController rc(settings_1080p60(8000));
  rc.set_fec_share(0.25f);
  struct Case {
    std::uint32_t given;
    std::uint32_t target;
    std::uint32_t encoder;
  };
  // With a share of 0.25 the encoder gets 5000 / 1.25 = 4000. At a target of 300 the division
  // would give 240, but the lower limit keeps 300.
  const Case cases[] = {{100, 300, 300}, {5000, 5000, 4000}, {4294967295u, 8000, 6400}, {0, 300, 300}};
  for (const auto& c : cases) {
    rc.set_max_kbps(c.given);
    EXPECT_EQ(rc.state().target_kbps, c.target);
    EXPECT_EQ(rc.state().encoder_kbps, c.encoder);
    // The call moves the target and leaves the ceiling alone, so a later, higher value can raise
    // the target again up to 8000.
    EXPECT_EQ(rc.state().ceiling_kbps, 8000u);
    EXPECT_EQ(rc.state().since_change, 0u);
  }
}

// The figures the viewer logs after a window, by name.
TEST(RateController, WindowFigures) {
  RateController rc(settings_1080p60(8000));
  // Loss is 5 / (95 + 5), the jitter is the step from 20 to 30, and the floor starts at the
  // window's minimum, which leaves no bloat.
  rc.on_report(RateReport{{20, 30}, 2000000, 95, 5});
  const WindowFigures& a = rc.state().last_window;
  EXPECT_EQ(a.loss, 0.05f);
  EXPECT_EQ(a.excess_loss, 0.05f);
  EXPECT_EQ(a.rtt_mean, 25.0f);
  EXPECT_EQ(a.rtt_bloat, 0.0f);
  EXPECT_EQ(a.jitter, 10.0f);
  EXPECT_EQ(a.delay_state, DelayState::Normal);
  EXPECT_EQ(rc.state().rtt_floor, 20.0f);

  // One sample: averaged with the old mean and minimum; the floor drifts 2 % of the gap.
  rc.on_report(RateReport{{40}, 2000000, 100, 0});
  // In numbers: the mean is (25 + 40) / 2 = 32.5, the minimum (20 + 40) / 2 = 30, the floor rises
  // from 20 to 20.2, and the bloat is what remains, about 9.8.
  const WindowFigures& b = rc.state().last_window;
  EXPECT_EQ(b.rtt_mean, 32.5f);
  EXPECT_EQ(rc.state().rtt_min, 30.0f);
  EXPECT_EQ(rc.state().rtt_floor, 20.0f + (30.0f - 20.0f) * 0.02f);
  EXPECT_EQ(b.rtt_bloat, 30.0f - rc.state().rtt_floor);
  EXPECT_EQ(b.jitter, 10.0f);
  EXPECT_EQ(b.loss, 0.0f);
  EXPECT_EQ(rc.state().loss_floor, 0.0f);

  // A window without samples keeps the round-trip figures; no pairs means no jitter.
  rc.on_report(RateReport{{}, 2000000, 100, 0});
  EXPECT_EQ(rc.state().last_window.rtt_mean, 32.5f);
  EXPECT_EQ(rc.state().last_window.jitter, 0.0f);

  // Three windows are too few to move the slower figures: the hold is still at its lower limit and
  // no best rate has been earned.
  EXPECT_EQ(rc.state().hold_windows, 30u);
  EXPECT_EQ(rc.state().best_kbps, 0u);
  EXPECT_FALSE(rc.state().host_kbps);
}

TEST(RateController, ModifiedTrendAndDelayFigure) {
  RateController rc(settings_1080p60(8000));
  feed_overuse(rc);
  rc.on_report(clean(8000));
  const auto& d = rc.state().delay;
  // The 32 packets make 31 deltas, since the first is only recorded, so the cap of 60 does not
  // apply here. The product is formed in double and narrowed once, as an exact comparison needs.
  EXPECT_EQ(rc.state().last_window.modified_trend, static_cast<float>(std::min(d.deltas, 60u) * d.trend * 4));
  EXPECT_EQ(rc.state().last_window.delay_state, DelayState::Overusing);
}

// The rate to remember is the target once 15 clean windows in a row filled it.
TEST(RateController, BestRateAfterFifteenWindowsAtRate) {
  struct Case {
    int windows;
    bool under_using_in_the_middle;
    std::uint32_t best;
  };
  // In the third case the starved window is number 10 counted from 0. It leaves runs of 10 and 9
  // full windows around it, so neither reaches 15 although 19 windows were full.
  const Case cases[] = {{14, false, 0}, {15, false, 8000}, {20, true, 0}};
  for (const auto& c : cases) {
    RateController rc(settings_1080p60(8000, 0, 0));
    for (int i = 0; i < c.windows; ++i) {
      const bool starve = c.under_using_in_the_middle && i == c.windows / 2;
      rc.on_report(starve ? RateReport{{20, 20}, 1000, 100, 0} : clean(8000));
    }
    EXPECT_EQ(rc.state().best_kbps, c.best) << c.windows;
  }
}

TEST(RateController, ResetDelayRestartsTheClimbAboveSafe) {
  RateController rc(settings_1080p60(8000, 0, 0));
  feed_overuse(rc);
  // Without this first reset the reports below would still carry the overuse state, because no
  // further packet arrives to change it.
  rc.reset_delay();
  EXPECT_EQ(rc.state().delay, DelayDetector{});
  for (int i = 0; i < 3; ++i) rc.on_report(clean(8000));
  ASSERT_EQ(rc.state().above_safe_clean, 3u);
  const std::uint32_t target = rc.state().target_kbps;
  // The second reset must drop the climb count of 3 and nothing of the rate: the target stays
  // where the three windows left it.
  rc.reset_delay();
  EXPECT_EQ(rc.state().above_safe_clean, 0u);
  EXPECT_EQ(rc.state().target_kbps, target);
  EXPECT_EQ(rc.state().delay.threshold, 12.5);
}

TEST(RateController, ConstructorTable) {
  struct Case {
    std::uint32_t max_kbps;
    std::uint32_t start_kbps;
    bool ladder;
    std::uint32_t ceiling;
    std::uint32_t target;
    std::size_t rung;
  };
  // The ceiling is at least 300, and the start rate is held between 300 and the ceiling. The first
  // point is chosen more leniently than on release of a fixed ladder: 4000 stays on point 0
  // although 85 % of it is 3400, far under that point's 8000, while 3000 starts on point 3.
  const Case cases[] = {
      {20000, 0, true, 20000, 20000, 0}, {100, 0, true, 300, 300, 5},  {0, 0, true, 300, 300, 5},
      {20000, 3000, true, 20000, 3000, 3}, {20000, 4000, true, 20000, 4000, 0}, {20000, 3000, false, 20000, 3000, 0},
      {6000, 7000, true, 6000, 6000, 0},   {20000, 1, true, 20000, 300, 5},
  };
  for (const auto& c : cases) {
    RateSettings s = settings_1080p60(c.max_kbps, c.start_kbps);
    s.ladder = c.ladder;
    RateController rc(s);
    const RateState& st = rc.state();
    EXPECT_EQ(st.ceiling_kbps, c.ceiling);
    EXPECT_EQ(st.target_kbps, c.target);
    EXPECT_EQ(st.encoder_kbps, c.target);
    // The safe rate starts at the ceiling even when a lower start rate is given, so it can lie
    // above the first target.
    EXPECT_EQ(st.safe_kbps, c.ceiling);
    EXPECT_EQ(st.rung, c.rung) << c.max_kbps << " " << c.start_kbps;
    EXPECT_EQ(st.fixed_ladder, !c.ladder);
    EXPECT_EQ(st.rung_windows, 2u);
    EXPECT_EQ(st.since_change, 3u);
    EXPECT_EQ(st.since_collapse, 11u);
    EXPECT_EQ(st.startup_windows, 12u);
    // The time lies far in the past. With 0 here, a clock that starts near 0 would look as if a
    // fast cut had just been made.
    EXPECT_EQ(st.last_fast_cut_ms, -1e9);
  }
}

// Whatever the caller feeds, the controller stays within its limits and its figures stay finite.
TEST(RateController, RandomInputKeepsLimits) {
  // The fixed seed makes a failing run repeatable with the same build. The standard leaves the
  // distributions' algorithms open, so another library may draw other values.
  std::mt19937 rng(29);
  const float odd_samples[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), -5, 0, 1e-30f, 3.4e38f,
                               std::numeric_limits<float>::denorm_min()};
  for (int run = 0; run < 40; ++run) {
    RateSettings s = settings_1080p60(std::uniform_int_distribution<std::uint32_t>(0, 50000)(rng),
                                      std::uniform_int_distribution<std::uint32_t>(0, 60000)(rng),
                                      std::uniform_int_distribution<std::uint32_t>(0, 20)(rng));
    s.width = std::uniform_int_distribution<std::uint32_t>(0, 4000)(rng);
    s.height = std::uniform_int_distribution<std::uint32_t>(0, 2500)(rng);
    s.fps = std::uniform_int_distribution<std::uint32_t>(0, 144)(rng);
    s.recovery_base = static_cast<std::uint8_t>(rng());
    s.ladder = rng() % 2;
    s.codec = static_cast<pipeline::VideoCodec>(rng() % 3);
    RateController rc(s);
    double now = 0;
    std::uint32_t ts = rng();
    int recoveries = 0;
    for (int step = 0; step < 400; ++step) {
      now += std::uniform_real_distribution<double>(0, 60)(rng);
      switch (rng() % 8) {
        case 0:
        case 1: {
          RateReport r;
          const int n = rng() % 6;
          for (int i = 0; i < n; ++i) {
            r.rtt_ms.push_back(rng() % 5 == 0 ? odd_samples[rng() % std::size(odd_samples)]
                                               : std::uniform_real_distribution<float>(1, 400)(rng));
          }
          // The extremes would overflow careless sums: 2^64 − 1 bytes cannot be turned into bits
          // in 64 bits, and received plus lost can pass 32 bits.
          r.bytes = rng() % 10 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng() % 8000000;
          r.received = rng() % 10 == 0 ? std::numeric_limits<std::uint32_t>::max() : rng() % 3000;
          r.lost = rng() % 10 == 0 ? std::numeric_limits<std::uint32_t>::max() : rng() % 400;
          const RateDecision d = rc.on_report(r);
          if (d.has_recovery()) {
            ++recoveries;
            // The sum is made in int, so a base of 255 expects 256 and not a wrap to 0.
            EXPECT_EQ(d.recovery, s.recovery_base + 1);
          }
          if (d.kbps) {
            // A decision carries the rate for the encoder, after the FEC share is taken off, and
            // not the target.
            EXPECT_EQ(*d.kbps, rc.state().encoder_kbps);
          }
          break;
        }
        case 2:
          if (auto d = rc.on_fast_delay(rng() % 20 == 0 ? std::nan("") : now)) {
            EXPECT_EQ(d->note, kNoteFastDelay);
          }
          break;
        case 3: rc.set_fec_share(std::uniform_real_distribution<float>(-1, 2)(rng)); break;
        case 4: rc.set_host_kbps(rng() % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(rng() % 30000)); break;
        case 5: rc.set_max_kbps(rng() % 60000); break;
        case 6: rc.set_fixed_ladder(rng() % 4 == 0); break;
        default:
          for (int i = 0; i < 10; ++i) {
            ts += std::uniform_int_distribution<std::uint32_t>(0, 6000)(rng);
            // The arrival clock may step back by up to 5 ms, and the timestamps start at a random
            // value, so reordered packets and timestamp wraps can both occur.
            now += std::uniform_real_distribution<double>(-5, 70)(rng);
            rc.on_packet(ts, rng() % 50 == 0 ? std::numeric_limits<double>::infinity() : now);
          }
      }
      // The limits are checked after every step, whichever input it drew. The ASSERTs end the test
      // at the first breach, before later steps can hide its cause.
      const RateState& st = rc.state();
      ASSERT_GE(st.ceiling_kbps, kFloorKbps);
      ASSERT_GE(st.target_kbps, kFloorKbps);
      ASSERT_LE(st.target_kbps, st.ceiling_kbps);
      ASSERT_GE(st.safe_kbps, kFloorKbps);
      ASSERT_LE(st.safe_kbps, st.ceiling_kbps);
      ASSERT_LE(st.encoder_kbps, st.target_kbps);
      ASSERT_LT(st.rung, st.ladder.size());
      ASSERT_GE(st.delay.threshold, 6.0);
      ASSERT_LE(st.delay.threshold, 600.0);
      ASSERT_TRUE(std::isfinite(st.delay.trend));
      const WindowFigures& w = st.last_window;
      for (float v : {w.loss, w.excess_loss, w.rtt_mean, w.rtt_bloat, w.jitter, w.modified_trend}) {
        ASSERT_TRUE(std::isfinite(v));
      }
      ASSERT_GE(w.loss, 0.0f);
      ASSERT_LE(w.loss, 1.0f);
      ASSERT_LE(st.hold_windows, 480u);
      ASSERT_GE(st.hold_windows, 30u);
    }
    // The count runs over all 400 steps, so recovery may be asked for at most once in a
    // controller's life.
    EXPECT_LE(recoveries, 1);
  }
}

}  // namespace
}  // namespace kestrune::core::adapt

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/account/link_backoff.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::account::link {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

platform::WallTime wall_at(nanoseconds since_epoch) { return platform::WallTime(since_epoch); }

TEST(LinkJitter, FactorComesFromTheLastThreeDigitsOfTheSubSecondNanoseconds) {
  struct Case {
    nanoseconds wall;
    double factor;
  };
  const std::vector<Case> cases = {
      {0ns, 0.0},
      {999ns, 0.24975},
      {100ns, 0.025},
      {1000ns, 0.0},                      // a multiple of 1000 gives no jitter
      {1001ns, 0.00025},
      {5s + 123'456'789ns, 789.0 / 4000},  // the whole seconds play no part
      {1'700'000'000s + 999'999'999ns, 0.24975},
      {-1ns, 0.0},                        // before the epoch
      {-5s + 999ns, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(jitter_factor(wall_at(c.wall)), c.factor) << c.wall.count() << " ns";
  }
}

TEST(LinkJitter, LengthensTheDelayByItsFactorAtNanosecondPrecision) {
  struct Case {
    nanoseconds delay;
    nanoseconds wall;
    nanoseconds expected;
  };
  const std::vector<Case> cases = {
      {1s, 0ns, 1s},
      {1s, 100ns, 1'025'000'000ns},
      {1s, 999ns, 1'249'750'000ns},
      {16s, 100ns, 16'400'000'000ns},
      {30s, 999ns, 37'492'500'000ns},
      {0ns, 999ns, 0ns},
      {1ns, 999ns, 1ns},  // a quarter of a nanosecond rounds away
      {3ns, 999ns, 4ns},
      {1s, -1ns, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_jitter(c.delay, wall_at(c.wall)), c.expected)
        << c.delay.count() << " ns at " << c.wall.count() << " ns";
    // Never more than a quarter of the delay (rounded up) is added.
    EXPECT_LE(with_jitter(c.delay, wall_at(c.wall)), c.delay + (c.delay + 3ns) / 4);
  }
}

TEST(LinkJitter, ReadsTheInjectedWallClock) {
  platform::sim::ManualClock clock;
  clock.set_wall(wall_at(42s + 100ns));
  EXPECT_EQ(jitter(2s, clock), 2'050'000'000ns);
  clock.set_wall(wall_at(42s + 999ns));
  EXPECT_EQ(with_jitter(2s, clock), 2'499'500'000ns);
}

TEST(LinkJitterDeathTest, ASumPastTheRangeIsABrokenInvariant) {
  const auto wall = wall_at(999ns);
  EXPECT_DEATH(with_jitter(nanoseconds::max() - 1ns, wall), "overflow when adding durations");
  EXPECT_DEATH(with_jitter(nanoseconds::max() / 10 * 9, wall), "overflow when adding durations");
  // No jitter at all: the largest delay goes through unchanged.
  EXPECT_EQ(with_jitter(nanoseconds::max(), wall_at(0ns)), nanoseconds::max());
}

TEST(LinkBackoff, DoublingIsCappedAtExactlyThirtySeconds) {
  struct Case {
    nanoseconds before;
    nanoseconds after;
  };
  const std::vector<Case> cases = {
      {1s, 2s},
      {14'500'000'000ns, 29s},
      {15s, 30s},
      {15s + 1ns, 30s},  // doubled past the ceiling
      {20s, 30s},
      {30s, 30s},
      {30s + 1ns, 30s},  // the ceiling with a nanosecond part
      {1ns, 2ns},
      {nanoseconds::max(), 30s},  // never overflows on the way
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doubled_backoff(c.before), c.after) << c.before.count() << " ns";
  }
}

TEST(LinkBackoff, FailingAttemptsWaitLongerEachTimeWithTheirJitter) {
  // f = 0, 0.025 and 0.24975.
  for (const auto wall : {wall_at(7s), wall_at(7s + 100ns), wall_at(7s + 999ns)}) {
    platform::sim::ManualClock clock;
    clock.set_wall(wall);
    const double f = jitter_factor(wall);
    Backoff backoff;
    std::vector<nanoseconds> waits;
    for (int attempt = 0; attempt < 8; ++attempt) {
      waits.push_back(jitter(backoff.current(), clock));
      backoff.waited();
    }
    std::vector<nanoseconds> expected;
    for (const auto base : {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}) {
      const auto base_ns = nanoseconds(base);
      expected.push_back(base_ns + nanoseconds(static_cast<long long>(base_ns.count() * f + 0.5)));
    }
    EXPECT_EQ(waits, expected) << "f " << f;
  }
}

TEST(LinkBackoff, AResetStartsAgainAtOneSecond) {
  Backoff backoff;
  EXPECT_EQ(backoff.current(), 1s);  // the first wait, after the first attempt
  for (int i = 0; i < 6; ++i) backoff.waited();
  EXPECT_EQ(backoff.current(), 30s);
  // A welcomed connection that dropped, or a network change: 1 s again,
  // and a failure after that waits 2 s.
  backoff.reset();
  EXPECT_EQ(backoff.current(), 1s);
  backoff.waited();
  EXPECT_EQ(backoff.current(), 2s);
}

}  // namespace
}  // namespace kestrune::app::account::link

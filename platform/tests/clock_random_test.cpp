#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::platform {
namespace {

TEST(Clock, SystemMonotonicNeverGoesBack) {
  auto& c = system_clock();
  auto a = c.now();
  auto b = c.now();
  EXPECT_LE(a, b);
  EXPECT_GT(c.wall_now().time_since_epoch().count(), 0);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  sim::ManualClock c;
  auto t0 = c.now();
  auto w0 = c.wall_now();
  EXPECT_EQ(c.now(), t0);
  c.advance(std::chrono::seconds(5));
  EXPECT_EQ(c.now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(c.wall_now() - w0, std::chrono::seconds(5));
}

TEST(Random, OsSourceFillsLargeBuffers) {
  std::array<std::uint8_t, 4096> a{}, b{};
  os_random().fill(a);
  os_random().fill(b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](auto x) { return x == 0; }));
}

TEST(Random, SimSourcesAreDeterministic) {
  sim::SeededRandom r1(7), r2(7);
  EXPECT_EQ(r1.next_u64(), r2.next_u64());
  sim::ScriptedRandom s;
  s.push({1, 2, 3});
  std::array<std::uint8_t, 2> out{};
  s.fill(out);
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{1, 2}));
  std::array<std::uint8_t, 2> more{};
  EXPECT_DEATH(s.fill(more), "ran dry");
}

}  // namespace
}  // namespace kestrune::platform

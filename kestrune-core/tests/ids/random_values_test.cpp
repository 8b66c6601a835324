// Session ids stay below 2^53; salts come straight from the source given.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kestrune-core/ids/random_values.hpp"
#include "platform/sim/random.hpp"

namespace kestrune::core::ids {
namespace {

TEST(RandomSessionId, AlwaysBelowTwoToTheFiftyThree) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 52;
  std::uint64_t seen_bits = 0;
  std::set<std::uint64_t> distinct;
  for (int i = 0; i < 100'000; ++i) {
    const std::uint64_t id = random_session_id();
    ASSERT_LT(id, kLimit);
    seen_bits |= id;
    distinct.insert(id);
  }
  // Only the top 11 bits are cleared: bit 52 still comes up.
  EXPECT_NE(seen_bits & kTopBit, 0u);
  EXPECT_EQ(seen_bits, kLimit - 1);
  EXPECT_GT(distinct.size(), 99'990u);
}

TEST(RandomSessionId, ThreadsDrawTheirOwnStreams) {
  std::uint64_t a = 0, b = 0;
  std::thread ta([&] { a = random_session_id(); });
  std::thread tb([&] { b = random_session_id(); });
  ta.join();
  tb.join();
  // Each thread's generator is seeded from the operating system, so the
  // first draws of two threads differ.
  EXPECT_NE(a, b);
}

TEST(Random32, TakesThirtyTwoBytesOfTheSourceInOrder) {
  platform::sim::ScriptedRandom source;
  std::vector<std::uint8_t> script(40);
  for (std::size_t i = 0; i < script.size(); ++i) script[i] = static_cast<std::uint8_t>(i * 7 + 1);
  source.push(script);
  const ByteArray<32> first = random32(source);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(first[i], script[i]) << i;
  // Eight bytes are left: another call would need 32, and a dry source is fatal.
  EXPECT_DEATH(random32(source), "ran dry");
}

TEST(Random32, OperatingSystemBytesDiffer) {
  EXPECT_NE(random32(), random32());
}

}  // namespace
}  // namespace kestrune::core::ids

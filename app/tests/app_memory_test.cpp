// The memory of the application and its child processes.

#include <gtest/gtest.h>

#include "app/window_routines.hpp"
#include "common/testing/child.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;

TEST(AppMemory, ParentChainsFindDescendantsAndALoopEnds) {
  // 10 is us; 11 and 12 our child and grandchild; 20 and 21 name each other.
  const std::map<std::int64_t, std::int64_t> parents{{1, 0}, {10, 1}, {11, 10}, {12, 11}, {13, 1},
                                                     {20, 21}, {21, 20}, {30, 30}, {40, 99}};
  EXPECT_EQ(descendants_and_self(parents, 10), (std::set<std::int64_t>{10, 11, 12}));
  std::map<std::int64_t, std::uint64_t> bytes{{10, 100}, {11, 20}, {12, 3}, {13, 5000}, {20, 7000}};
  auto read = [&](std::int64_t pid) -> std::optional<std::uint64_t> {
    auto it = bytes.find(pid);
    if (it == bytes.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(app_memory_bytes(parents, 10, read), 123u);
  // A child gone between the list and the read counts 0.
  bytes.erase(12);
  EXPECT_EQ(app_memory_bytes(parents, 10, read), 120u);
}

TEST(AppMemory, RisesWhileAChildHoldsMemoryAndFallsAfterIt) {
  const std::uint64_t before = app_memory_bytes();
  auto child = kestrune::testing::Child::spawn_reading(
      {std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-memory-child", "64"}, {}, "/dev/null");
  ASSERT_TRUE(child.running());
  ASSERT_EQ(child.read_line(20s), "touched");
  const std::uint64_t during = app_memory_bytes();
  EXPECT_GE(during, before + (32u << 20)) << before << " " << during;
  child.stop();
  const std::uint64_t after = app_memory_bytes();
  EXPECT_LT(after, during - (32u << 20)) << during << " " << after;
}

}  // namespace
}  // namespace kestrune::app

#include <gtest/gtest.h>

#include <optional>

#include "kestrune-render/stream/access_unit_queue.hpp"

namespace kestrune::render::stream {
namespace {

struct Fixture {
  std::vector<std::string> lines;
  AccessUnitQueue queue{[this](std::string_view l) { lines.emplace_back(l); }};

  void push(bool key, std::size_t size = 10, std::uint32_t ts = 0) { queue.push(AccessUnit{Bytes(size, 1), ts, key}); }
  std::vector<std::uint32_t> stamps() {
    std::vector<std::uint32_t> out;
    for (auto& e : queue.take_all().entries) out.push_back(e.unit.rtp_timestamp);
    return out;
  }
};

TEST(AccessUnitQueue, NoKeyUnitDropsTheOldest) {
  Fixture f;
  for (std::uint32_t i = 0; i < 8; ++i) f.push(false, 10, i);
  EXPECT_TRUE(f.lines.empty());
  f.push(false, 10, 8);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], backlog_line(1, true, false));
  EXPECT_EQ(f.lines[0], std::string(kDiagPrefix) + std::string(kBacklogOverflow) + "1" + std::string(kBacklogUnits) +
                            "true" + std::string(kBacklogRejected) + "false\n");
  EXPECT_EQ(f.stamps(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(AccessUnitQueue, KeepsFromTheNewestKeyUnit) {
  Fixture f;
  for (std::uint32_t i = 0; i < 8; ++i) f.push(i == 0 || i == 4, 10, i);
  EXPECT_TRUE(f.lines.empty());
  f.push(false, 10, 8);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], backlog_line(4, false, false));
  EXPECT_EQ(f.stamps(), (std::vector<std::uint32_t>{4, 5, 6, 7, 8}));
}

TEST(AccessUnitQueue, IncomingKeyUnitClearsTheBacklog) {
  Fixture f;
  for (std::uint32_t i = 0; i < 8; ++i) f.push(false, 10, i);
  f.push(true, 10, 8);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], backlog_line(8, false, false));
  EXPECT_EQ(f.stamps(), (std::vector<std::uint32_t>{8}));
}

TEST(AccessUnitQueue, KeyAtTheFrontKeepsEverythingUntilTheHardLimits) {
  Fixture f;
  f.push(true, 10, 0);
  for (std::uint32_t i = 1; i < 20; ++i) f.push(false, 10, i);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.queue.size(), 20u);

  // Over the byte limit with the key unit oldest: all but seven go.
  Fixture g;
  g.push(true, 10, 0);
  for (std::uint32_t i = 1; i < 10; ++i) g.push(false, 1, i);
  g.push(false, kMaxQueuedBytes - 5, 10);
  ASSERT_EQ(g.lines.size(), 1u);
  // 3 by the key rule (n − 7), then two more until the bytes fit.
  EXPECT_EQ(g.lines[0], backlog_line(5, true, false));
  EXPECT_EQ(g.stamps(), (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 10}));
}

// The backlog rules at their limits: what is queued (key flag and size of each
// unit, oldest first), what comes, the line written and the timestamps left.
TEST(AccessUnitQueue, BacklogRulesAtTheLimits) {
  struct Unit {
    bool key;
    std::uint64_t size;
  };
  struct Case {
    const char* what;
    std::vector<Unit> queued;
    Unit incoming;
    std::optional<std::string> line;
    std::vector<std::uint32_t> left;
  };
  auto count = [](std::size_t n, bool key_first) {
    std::vector<Unit> units(n, Unit{false, 1});
    if (key_first) units[0].key = true;
    return units;
  };
  auto range = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  const std::vector<Case> cases = {
      // Fewer than seven queued with the key unit oldest and the bytes over:
      // one unit goes, not a wrapped count of them.
      {"short queue over bytes", {{true, 10}, {false, 10}}, {false, kMaxQueuedBytes - 15}, backlog_line(1, true, false),
       {1, 2}},
      {"short queue over bytes, incoming key", {{true, 10}, {false, 10}}, {true, kMaxQueuedBytes - 15},
       backlog_line(2, false, false), {2}},
      // The key unit oldest holds everything up to 4096 entries ...
      {"4095 queued", count(4095, true), {false, 1}, std::nullopt, range(0, 4095)},
      // ... and the 4097th push keeps the newest seven and the incoming unit.
      {"4096 queued", count(4096, true), {false, 1}, backlog_line(4089, true, false), range(4089, 4096)},
      {"4096 queued, incoming key", count(4096, true), {true, 1}, backlog_line(4096, false, false), {4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::uint32_t ts = 0;
    for (const Unit& u : c.queued) f.push(u.key, u.size, ts++);
    ASSERT_TRUE(f.lines.empty());
    f.push(c.incoming.key, c.incoming.size, ts);
    if (c.line) {
      ASSERT_EQ(f.lines.size(), 1u);
      EXPECT_EQ(f.lines[0], *c.line);
    } else {
      EXPECT_TRUE(f.lines.empty());
    }
    EXPECT_LE(f.queue.size(), kMaxEntries);
    EXPECT_EQ(f.stamps(), c.left);
  }
}

TEST(AccessUnitQueue, OversizedUnitIsRejectedAlone) {
  Fixture f;
  f.push(true, 10, 1);
  f.push(false, 70'000'000, 2);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], backlog_line(1, true, true));
  EXPECT_EQ(f.queue.total_bytes(), 10u);
  auto taken = f.queue.take_all();
  EXPECT_EQ(taken.total_bytes, 10u);
  EXPECT_EQ(taken.entries.size(), 1u);
  EXPECT_EQ(f.queue.size(), 0u);
  EXPECT_EQ(f.queue.total_bytes(), 0u);
}

}  // namespace
}  // namespace kestrune::render::stream

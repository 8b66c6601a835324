#include <gtest/gtest.h>

#include <chrono>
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

// Where the queue says units that may refer to a lost one begin: queued
// units (key flag each, oldest first), the incoming one, and the gap index
// the next take reports among the units it hands over.
TEST(AccessUnitQueue, TakeSaysWhereAReferenceGapLies) {
  struct Case {
    const char* what;
    std::vector<bool> queued;
    bool incoming_key;
    std::uint64_t incoming_size;
    std::optional<std::size_t> gap_at;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {"no drop", {true, false, false}, false, 10, std::nullopt, 4},
      {"the oldest of nine non-key units dropped", std::vector<bool>(8, false), false, 10, 0, 8},
      {"what precedes the newest key unit dropped: no gap", {true, false, false, false, true, false, false, false},
       false, 10, std::nullopt, 5},
      {"an incoming key unit clears the backlog: no gap", std::vector<bool>(8, false), true, 10, std::nullopt, 1},
      // The queue keeps what it holds; what comes after the rejected unit may refer to it.
      {"an oversized unit rejected", {true, false}, false, 70'000'000, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::uint32_t ts = 0;
    for (bool key : c.queued) f.push(key, 10, ts++);
    f.push(c.incoming_key, c.incoming_size, ts);
    auto taken = f.queue.take_all();
    EXPECT_EQ(taken.gap_at, c.gap_at);
    EXPECT_EQ(taken.entries.size(), c.left);
    EXPECT_FALSE(f.queue.take_all().gap_at.has_value()) << "said once";
  }

  // A gap behind the rejected unit moves forward as older units go.
  Fixture g;
  g.push(true, 10, 0);
  g.push(false, 70'000'000, 1);
  for (std::uint32_t i = 2; i < 10; ++i) g.push(false, 10, i);  // the ninth push drops nothing: the key is oldest
  for (std::uint32_t i = 10; i < 4100; ++i) g.push(false, 1, i);
  auto taken = g.queue.take_all();
  ASSERT_TRUE(taken.gap_at.has_value());
  EXPECT_EQ(*taken.gap_at, 0u) << "the hard limit dropped the key unit too";
}

// A sender that makes the queue drop on every push: its lines pass the
// limit, and the first after a held-back run carries their count.
TEST(AccessUnitQueue, BacklogLinesAreLimitedPerSecond) {
  struct ManualClock final : platform::Clock {
    platform::MonoTime t{std::chrono::seconds(100)};
    platform::MonoTime now() const override { return t; }
    platform::WallTime wall_now() const override { return {}; }
  } clock;
  std::vector<std::string> lines;
  AccessUnitQueue queue([&](std::string_view l) { lines.emplace_back(l); }, clock);
  for (std::uint32_t i = 0; i < 8; ++i) queue.push(AccessUnit{Bytes(10, 1), i, false});
  for (std::uint32_t i = 8; i < 1008; ++i) queue.push(AccessUnit{Bytes(10, 1), i, false});
  ASSERT_EQ(lines.size(), kDiagBurst);
  for (const auto& l : lines) EXPECT_EQ(l, backlog_line(1, true, false));
  clock.t += kDiagWindow;
  queue.push(AccessUnit{Bytes(10, 1), 2000, false});
  ASSERT_EQ(lines.size(), kDiagBurst + 2);
  EXPECT_EQ(lines[kDiagBurst], suppressed_line(kBacklogOverflow, 1000 - kDiagBurst));
  EXPECT_EQ(lines[kDiagBurst],
            "kestrune-render(win): repeated log lines suppressed: message=\"AU backlog overflow — dropped \" "
            "suppressed=980\n");
  EXPECT_EQ(lines[kDiagBurst + 1], backlog_line(1, true, false));
}

}  // namespace
}  // namespace kestrune::render::stream

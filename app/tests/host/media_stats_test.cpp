/*
 * Checks how loss reports from a client steer the share of parity packets. Reports go through an
 * entry that keeps a run of clean reports and writes the resulting rate, in per mille, to a shared
 * cell that the tests read. The rule behind it is also called directly with the loss, the current
 * rate and the clean count. A last test compares the log record of one report field by field.
 */
#include "app/host/media_stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::host {
namespace {

namespace wire = core::service::wire;
namespace log = core::log;

wire::ClientStats report(float loss) {
  wire::ClientStats s;
  s.loss = loss;
  return s;
}

// Each case feeds its reports in order to a fresh entry and checks the cell
// after each one.
TEST(MediaStatsTest, ReportsSteerTheParityRate) {
  struct Case {
    const char* name;
    std::vector<float> losses;
    std::vector<std::uint16_t> permille_after;
  };
  // The expected rates fit 2.5 times the loss plus 5 %, held between 10 % and 30 %: 0.04 gives
  // 150, 0.07 gives 225, and 0.1 reaches the cap of 300. Loss 0.05 would give 175, too near 150 to
  // be taken.
  const std::vector<Case> cases = {
      {"2 % loss", {0.02f}, {100}},
      {"10 % loss is capped", {0.1f}, {300}},
      {"tiny loss is floored", {0.006f}, {100}},
      {"a small change is ignored", {0.04f, 0.05f}, {150, 150}},
      {"a large change is taken", {0.04f, 0.07f}, {150, 225}},
      {"four clean reports keep it", {0.04f, 0, 0, 0, 0}, {150, 150, 150, 150, 150}},
      {"five clean reports switch it off", {0.04f, 0, 0, 0, 0, 0}, {150, 150, 150, 150, 150, 0}},
      {"a lossy report resets the clean run", {0.04f, 0, 0, 0, 0, 0.04f, 0, 0, 0, 0}, {150, 150, 150, 150, 150, 150, 150, 150, 150, 150}},
      {"clean from the start stays off", {0, 0.001f}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean run carries over between reports, so sharing an entry would leak one case into the
    // next.
    auto cell = std::make_shared<ParityPermille>(0);
    MediaStatsEntry entry(cell);
    ASSERT_EQ(c.losses.size(), c.permille_after.size());
    for (std::size_t i = 0; i < c.losses.size(); ++i) {
      entry.on_stats(report(c.losses[i]));
      EXPECT_EQ(cell->load(), c.permille_after[i]) << "after report " << i;
    }
  }
}

TEST(MediaStatsTest, TargetRule) {
  struct Case {
    float loss;
    double current;
    std::uint32_t clean;
    double expected;
  };
  // The clean count includes the present report: at 4 the rate stays, at 5 it drops to 0.
  const std::vector<Case> cases = {
      {0.0f, 0.2, 4, 0.2}, {0.0f, 0.2, 5, 0.0}, {0.0f, 0.0, 1, 0.0},  {0.02f, 0.0, 0, 0.1},
      {0.5f, 0.0, 0, 0.3}, {0.06f, 0.2, 0, 0.2}, {0.06f, 0.1, 0, 0.2}, {0.02f, 0.3, 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loss << " " << c.current << " " << c.clean);
    // The loss is a float, so 0.02 is not exact and the result is compared within a tolerance.
    EXPECT_NEAR(parity_target(c.loss, c.current, c.clean), c.expected, 1e-6);
  }
}

TEST(MediaStatsTest, LogsEachReport) {
  log::CaptureSink cap;
  auto cell = std::make_shared<ParityPermille>(0);
  MediaStatsEntry entry(cell);
  wire::ClientStats s = report(0.04f);
  s.rtt_ms = 12.5f;
  s.kbps = 8000;
  s.point = "1080p60";
  s.recovery = wire::GopMode::short_gop;
  s.nack_sent = 3;
  s.nack_ok = 2;
  s.fec_ok = 1;
  entry.on_stats(s);
  const auto record = cap.find(log::Level::Info, kMediaStatsTarget, kClientStatsMessage);
  ASSERT_TRUE(record) << cap.dump();
  EXPECT_EQ(record->field("kbps"), "8000");
  EXPECT_EQ(record->field("point"), "1080p60");
  EXPECT_EQ(record->field("recovery"), "short_gop");
  EXPECT_EQ(record->field("nack_sent"), "3");
  EXPECT_EQ(record->field("nack_ok"), "2");
  EXPECT_EQ(record->field("fec_ok"), "1");
  ASSERT_TRUE(record->field("fec_pct"));
  // Loss 0.04 moves the cell from 0 to 150, so the record shows the rate after this report, 15 %.
  EXPECT_DOUBLE_EQ(std::stod(*record->field("fec_pct")), 15.0);
  ASSERT_TRUE(record->field("loss_pct"));
  EXPECT_NEAR(std::stod(*record->field("loss_pct")), 4.0, 1e-4);
  EXPECT_NEAR(std::stod(*record->field("rtt")), 12.5, 1e-6);
}

}  // namespace
}  // namespace kestrune::app::host

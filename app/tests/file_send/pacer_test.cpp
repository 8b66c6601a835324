#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "app/file_send/pacer.hpp"

namespace kestrune::app::file_send {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const platform::MonoTime kPacerT0 = platform::MonoTime{} + std::chrono::hours(1);

PaceSend pacer_expect_send(FileSendPacer& p, platform::MonoTime& now) {
  for (int i = 0; i < 100; ++i) {
    const PaceStep step = p.next(now);
    if (const auto* s = std::get_if<PaceSend>(&step)) return *s;
    now += std::get<PaceWait>(step).wait;
  }
  ADD_FAILURE() << "the pacer never sent";
  return {};
}

TEST(FileSendPacer, FreshPacerWaitsForOneChunkOfTokensThenSendsIndexZero) {
  FileSendPacer p(10, kPacerT0);
  const PaceStep first = p.next(kPacerT0);
  ASSERT_TRUE(std::holds_alternative<PaceWait>(first));
  const nanoseconds wait = std::get<PaceWait>(first).wait;
  // 1,191 bytes at 1,048,576 bytes/s: 1.13583 ms.
  EXPECT_NEAR(static_cast<double>(wait.count()), 1191.0 / 1048576.0 * 1e9, 1.0);
  const PaceStep second = p.next(kPacerT0 + wait);
  ASSERT_TRUE(std::holds_alternative<PaceSend>(second));
  EXPECT_EQ(std::get<PaceSend>(second).index, 0u);
  EXPECT_FALSE(std::get<PaceSend>(second).resend);
}

TEST(FileSendPacer, TimeGoingBackwardsStillGivesAFinitePositiveWait) {
  FileSendPacer p(10, kPacerT0);
  const PaceStep step = p.next(kPacerT0 - std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<PaceWait>(step));
  EXPECT_GT(std::get<PaceWait>(step).wait, nanoseconds::zero());
  EXPECT_LT(std::get<PaceWait>(step).wait, milliseconds(2));
}

TEST(FileSendPacer, WindowWithoutSamplesIs220ChunksAndNeverBelow64) {
  FileSendPacer p(1000, kPacerT0);
  EXPECT_EQ(p.window(), 220u);
  p.min_rtt = milliseconds(1);
  p.bw_samples = {1000.0};
  EXPECT_EQ(p.window(), 64u);
  // Twice the largest sample over min RTT + 25 ms: 2 × 11,910,000 × 0.075 / 1,191.
  p.bw_samples = {5955000.0, 11910000.0, 100.0};
  p.min_rtt = milliseconds(50);
  EXPECT_EQ(p.window(), 1500u);
}

TEST(FileSendPacer, SilenceWithAFullWindowHalvesTheRateAndRequeuesTheFirstSixteen) {
  FileSendPacer p(1000, kPacerT0);
  platform::MonoTime now = kPacerT0;
  for (std::uint32_t i = 0; i < 220; ++i) {
    const PaceSend s = pacer_expect_send(p, now);
    ASSERT_EQ(s.index, i);
    ASSERT_FALSE(s.resend);
    p.on_sent(s.index, false, now);
  }
  ASSERT_LT(now, kPacerT0 + milliseconds(300));
  // A full window: only the timeout is left to wait for.
  const auto look = now + milliseconds(5);
  const PaceStep before = p.next(look);
  ASSERT_TRUE(std::holds_alternative<PaceWait>(before));
  EXPECT_EQ(look + std::get<PaceWait>(before).wait, kPacerT0 + milliseconds(300));

  now = kPacerT0 + milliseconds(300);
  const PaceStep timeout = p.next(now);
  ASSERT_TRUE(std::holds_alternative<PaceWait>(timeout));
  EXPECT_EQ(std::get<PaceWait>(timeout).wait, milliseconds(1));
  EXPECT_DOUBLE_EQ(p.rate, 524288.0);
  ASSERT_EQ(p.bw_samples.size(), 1u);
  EXPECT_DOUBLE_EQ(p.bw_samples.front(), 524288.0);
  ASSERT_EQ(p.resend_queue.size(), 16u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    const PaceSend s = pacer_expect_send(p, now);
    EXPECT_EQ(s.index, i);
    EXPECT_TRUE(s.resend);
    p.on_sent(s.index, true, now);
  }
  EXPECT_TRUE(p.queued.empty());
}

TEST(FileSendPacer, RoundTripSamplesOnlyWhenHighPassesHighMaxAndOnlyFromChunksSentOnce) {
  FileSendPacer p(100, kPacerT0);
  for (std::uint32_t i = 0; i < 5; ++i) p.on_sent(i, false, kPacerT0);
  p.on_ack({{}, 2, 1}, kPacerT0 + milliseconds(40));
  ASSERT_TRUE(p.srtt.has_value());
  EXPECT_EQ(*p.srtt, milliseconds(40));
  EXPECT_EQ(p.min_rtt, milliseconds(40));

  // high 1 again: no sample, however late.
  p.on_ack({{}, 3, 1}, kPacerT0 + milliseconds(400));
  EXPECT_EQ(*p.srtt, milliseconds(40));
  EXPECT_EQ(p.got_max, 3u);

  // A resent chunk's slot says nothing about the path.
  p.on_sent(3, true, kPacerT0 + milliseconds(400));
  p.on_ack({{2}, 4, 3}, kPacerT0 + milliseconds(800));
  EXPECT_EQ(*p.srtt, milliseconds(40));
  EXPECT_EQ(p.high_max, 3u);

  // A chunk sent once gives a sample, smoothed 7/8 old and 1/8 new.
  p.on_ack({{}, 5, 4}, kPacerT0 + milliseconds(120));
  EXPECT_EQ(*p.srtt, milliseconds(50));
  EXPECT_EQ(p.min_rtt, milliseconds(40));
}

TEST(FileSendPacer, MissingListsQueueEachIndexOnceAndRespectTheResendGuard) {
  FileSendPacer p(100, kPacerT0);
  for (std::uint32_t i = 0; i < 10; ++i) p.on_sent(i, false, kPacerT0);
  p.on_ack({{}, 1, 0}, kPacerT0 + milliseconds(40));
  ASSERT_EQ(*p.srtt, milliseconds(40));

  // Twice the same list, and an index never sent: queued once, the unsent one never.
  p.on_ack({{3, 4, 50}, 2, 0}, kPacerT0 + milliseconds(41));
  p.on_ack({{3, 4, 50}, 2, 0}, kPacerT0 + milliseconds(42));
  EXPECT_EQ(std::vector<std::uint32_t>(p.resend_queue.begin(), p.resend_queue.end()),
            (std::vector<std::uint32_t>{3, 4}));

  // Guard 5/4 × 40 + 5 = 55 ms after a resend.
  p.resend_queue.clear();
  p.queued.clear();
  const auto resent = kPacerT0 + milliseconds(100);
  p.on_sent(5, true, resent);
  struct Case {
    milliseconds after;
    bool queued;
  };
  for (const Case c : {Case{milliseconds(10), false}, Case{milliseconds(54), false}, Case{milliseconds(55), true}}) {
    p.on_ack({{5}, 2, 0}, resent + c.after);
    EXPECT_EQ(p.queued.contains(5), c.queued) << c.after.count() << " ms after the resend";
  }
}

TEST(FileSendPacer, AReportWithGotZeroStillQueuesButNeitherSamplesNorForgets) {
  FileSendPacer p(100, kPacerT0);
  for (std::uint32_t i = 0; i < 4; ++i) p.on_sent(i, false, kPacerT0);
  p.on_sent(1, true, kPacerT0);
  p.on_ack({{2}, 0, 3}, kPacerT0 + milliseconds(10));
  EXPECT_FALSE(p.srtt.has_value());
  EXPECT_EQ(p.got_max, 0u);
  EXPECT_EQ(p.high_max, 0u);
  EXPECT_TRUE(p.resent_at.contains(1));
  EXPECT_TRUE(p.queued.contains(2));
  EXPECT_EQ(p.last_missing, std::vector<std::uint32_t>{2});
  // A report with got: indices below the first missing one are forgotten.
  p.on_ack({{2}, 3, 3}, kPacerT0 + milliseconds(20));
  EXPECT_FALSE(p.resent_at.contains(1));
}

TEST(FileSendPacer, StartUpThenDrainForOneIntervalThenTheProbeCycle) {
  FileSendPacer p(100000, kPacerT0);
  // 100 chunks every 50 ms: 2,382,000 bytes/s each time, never 25 % more.
  const double bw = 100.0 * 1191.0 / 0.05;
  struct Step {
    std::uint8_t phase;
    double gain;
  };
  const std::vector<Step> steps = {
      {kPhaseStartup, 2},    {kPhaseStartup, 2}, {kPhaseStartup, 2}, {kPhaseDrain, 0.75},
      {kPhaseProbe, 1},      {kPhaseProbe, 1},   {kPhaseProbe, 1},   {kPhaseProbe, 1},
      {kPhaseProbe, 1},      {kPhaseProbe, 1},   {kPhaseProbe, 1.25}, {kPhaseProbe, 0.75},
      {kPhaseProbe, 1},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto got = static_cast<std::uint32_t>(100 * (i + 1));
    p.on_ack({{}, got, got - 1}, kPacerT0 + milliseconds(50) * static_cast<int>(i + 1));
    EXPECT_EQ(p.phase, steps[i].phase) << "sample " << i + 1;
    EXPECT_NEAR(p.rate, bw * steps[i].gain, 1e-3) << "sample " << i + 1;
  }
  // A report within the interval changes nothing.
  p.on_ack({{}, 5000, 4999}, kPacerT0 + milliseconds(50) * 13 + milliseconds(10));
  EXPECT_NEAR(p.rate, bw, 1e-3);
}

TEST(FileSendPacer, AnAppLimitedIntervalKeepsOnlyASampleAboveTheBest) {
  struct Case {
    bool all_sent;
    std::size_t kept;
  };
  for (const Case c : {Case{false, 2}, Case{true, 1}}) {
    FileSendPacer p(2, kPacerT0);
    p.on_ack({{}, 2, 1}, kPacerT0 + milliseconds(50));
    ASSERT_EQ(p.bw_samples.size(), 1u);
    platform::MonoTime now = kPacerT0 + milliseconds(50);
    if (c.all_sent) {
      p.on_sent(0, false, now);
      p.on_sent(1, false, now);
      (void)p.next(now + milliseconds(5));
      ASSERT_TRUE(p.app_limited);
    }
    p.on_ack({{}, 2, 1}, now + milliseconds(60));
    EXPECT_EQ(p.bw_samples.size(), c.kept) << (c.all_sent ? "app-limited" : "path-limited");
    EXPECT_FALSE(p.app_limited);
  }
}

TEST(FileSendPacer, RateStaysWithinItsLimits) {
  FileSendPacer p(1000, kPacerT0);
  p.on_ack({{}, 1, 0}, kPacerT0 + milliseconds(50));  // 23,820 bytes/s × 2
  EXPECT_DOUBLE_EQ(p.rate, 65536.0);
  FileSendPacer q(4000000, kPacerT0);
  q.on_ack({{}, 3000000, 2999999}, kPacerT0 + milliseconds(50));
  EXPECT_DOUBLE_EQ(q.rate, 104857600.0);
}

}  // namespace
}  // namespace kestrune::app::file_send

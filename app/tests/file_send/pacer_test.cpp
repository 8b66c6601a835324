#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "app/file_send/pacer.hpp"
#include "app/files/inbound_transfers.hpp"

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
  // The rest of what was in flight counts as lost, not in flight: it goes
  // out again in order as the halved window (110 chunks) allows, then
  // nothing until an ack or the next timeout.
  ASSERT_EQ(p.window(), 110u);
  for (std::uint32_t i = 16; i < 110; ++i) {
    const PaceSend s = pacer_expect_send(p, now);
    ASSERT_EQ(s.index, i);
    ASSERT_TRUE(s.resend);
    p.on_sent(s.index, true, now);
  }
  now += milliseconds(5);
  const PaceStep full = p.next(now);
  ASSERT_TRUE(std::holds_alternative<PaceWait>(full));
  EXPECT_EQ(now + std::get<PaceWait>(full).wait, p.last_timeout + milliseconds(300));
  EXPECT_EQ(p.next_new, 220u);
}

// A whole paced send over a path of fixed delay to a receiver that stores and
// acknowledges as the inbound table does (an ack at once when 25 ms have
// passed since the last one, else from its 25 ms timer), all on the test
// clock. While the receiver stalls, every chunk that reaches it is thrown
// away, as a full writer queue does.
struct StalledRun {
  bool done = false;
  std::uint32_t timeouts = 0;
  std::uint64_t resends = 0;
  nanoseconds took{};
};

StalledRun run_paced_send(std::uint32_t total, milliseconds one_way, platform::MonoTime stall_from,
                          milliseconds stall_for, double loss) {
  platform::MonoTime now = kPacerT0;
  FileSendPacer p(total, now);
  files::InboundTransfer rx;
  std::mt19937 rng(7);
  std::bernoulli_distribution lost(loss);
  std::deque<std::pair<platform::MonoTime, std::uint32_t>> chunks_on_way;
  std::deque<std::pair<platform::MonoTime, AckReport>> acks_on_way;
  bool unacked = false;
  platform::MonoTime next_tick = now + files::kAckInterval;
  StalledRun run;
  auto ack = [&](platform::MonoTime t) {
    files::FileAck a = files::build_ack(rx, 1, t);
    acks_on_way.emplace_back(t + one_way, AckReport{std::move(a.missing), a.got, a.high});
    unacked = false;
  };
  auto arrive = [&](platform::MonoTime t, std::uint32_t index) {
    if ((t >= stall_from && t < stall_from + stall_for) || !rx.chunks.insert(index, 0, 1)) return;
    if (!rx.last_ack || t - *rx.last_ack >= files::kAckInterval || rx.chunks.size() == total) {
      ack(t);
    } else {
      unacked = true;
    }
  };
  const platform::MonoTime give_up = kPacerT0 + std::chrono::seconds(300);
  while (p.got_max < total && now < give_up) {
    const platform::MonoTime timed_out = p.last_timeout;
    const PaceStep step = p.next(now);
    if (p.last_timeout != timed_out) ++run.timeouts;
    if (const auto* s = std::get_if<PaceSend>(&step)) {
      p.on_sent(s->index, s->resend, now);
      if (s->resend) ++run.resends;
      if (!lost(rng)) chunks_on_way.emplace_back(now + one_way, s->index);
      continue;
    }
    // Until the wait is over or an ack wakes the sender early.
    const platform::MonoTime wake = now + std::get<PaceWait>(step).wait;
    for (;;) {
      const auto never = platform::MonoTime::max();
      const platform::MonoTime chunk_at = chunks_on_way.empty() ? never : chunks_on_way.front().first;
      const platform::MonoTime ack_at = acks_on_way.empty() ? never : acks_on_way.front().first;
      const platform::MonoTime t = std::min({chunk_at, ack_at, next_tick});
      if (t > wake) {
        now = wake;
        break;
      }
      if (t == ack_at) {
        now = t;
        p.on_ack(acks_on_way.front().second, now);
        acks_on_way.pop_front();
        break;
      }
      if (t == chunk_at) {
        arrive(t, chunks_on_way.front().second);
        chunks_on_way.pop_front();
      } else {
        if (unacked && t - *rx.last_ack >= files::kAckInterval) ack(t);
        next_tick += files::kAckInterval;
      }
    }
  }
  run.done = p.got_max >= total;
  run.took = now - kPacerT0;
  return run;
}

TEST(FileSendPacer, AStallThatLosesEverythingInFlightIsMendedInAFewRoundTrips) {
  // 60,000 chunks (71 MB), 4 ms round trip; the stall starts once the rate
  // is near its ceiling and lasts longer than the window takes to send.
  constexpr std::uint32_t kChunks = 60000;
  const milliseconds one_way(2);
  const StalledRun clean = run_paced_send(kChunks, one_way, kPacerT0, milliseconds(0), 0);
  ASSERT_TRUE(clean.done);
  EXPECT_EQ(clean.timeouts, 0u);
  EXPECT_EQ(clean.resends, 0u);
  struct Case {
    const char* what;
    double loss;
  };
  for (const Case c : {Case{"no other loss", 0}, Case{"1 % loss besides", 0.01}}) {
    const StalledRun run = run_paced_send(kChunks, one_way, kPacerT0 + milliseconds(500), milliseconds(100), c.loss);
    ASSERT_TRUE(run.done) << c.what << ": " << run.timeouts << " timeouts";
    // One timeout declares what was in flight lost; the rest follows the window.
    EXPECT_LE(run.timeouts, 2u) << c.what;
    EXPECT_LT(run.took, clean.took + std::chrono::seconds(1))
        << c.what << ": " << run.timeouts << " timeouts, " << run.resends << " resends";
    // Only what the stall and the losses took goes out again, not the file.
    EXPECT_LT(run.resends, kChunks / 4) << c.what;
  }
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

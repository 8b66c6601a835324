/*
 * Feeds hand-made RTP packets to the reorder buffer and checks what it releases, in which order
 * and when. Released datagrams gather in the fixture's `ready` until take() turns them into
 * sequence numbers and empties it, so each expectation covers only what came out since the last
 * take(). Time is a manual clock handed to push and expire, so packets age only when a test
 * advances it. The last two tests cover the choice of the delay and the variant that holds shared
 * buffers.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrune-render/stream/receiver.hpp"
#include "kestrune-render/stream/reorder_buffer.hpp"
#include "platform/sim/clock.hpp"
#include "support/rtp_packets.hpp"

namespace kestrune::render::stream {
namespace {

using namespace std::chrono_literals;
using testing::Rtp;

constexpr auto kDelay = std::chrono::microseconds(100'000);

struct Fixture {
  ReorderBuffer buffer;
  platform::sim::ManualClock clock;
  ReadyList ready;

  void push(std::uint16_t seq, std::uint32_t ssrc = 7, std::chrono::microseconds delay = kDelay) {
    buffer.push(Rtp{seq, 0, ssrc}.bytes(), clock.now(), delay, ready);
  }
  // Sequence numbers released so far (short datagrams as -1), emptied.
  std::vector<int> take() {
    std::vector<int> out;
    // The RTP header has 12 bytes, with the sequence number in bytes 2 and 3, high byte first:
    // 0x01 0xF4 reads as 500.
    for (const auto& d : ready) out.push_back(d.size() < 12 ? -1 : (d[2] << 8) | d[3]);
    ready.clear();
    return out;
  }
};

TEST(ReorderBuffer, RestoresOrder) {
  Fixture f;
  f.push(1);
  f.push(3);
  EXPECT_EQ(f.take(), (std::vector<int>{1}));
  f.push(2);
  EXPECT_EQ(f.take(), (std::vector<int>{2, 3}));
}

TEST(ReorderBuffer, GivesUpOnALossAfterTheMaximumDelay) {
  Fixture f;
  f.push(1);
  f.push(3);
  f.push(4);
  // Packet 3 has waited 99 ms here and stays. One more millisecond makes exactly the 100 ms limit,
  // which already counts as expired; 2 is then skipped and the run 3, 4 leaves together.
  f.clock.advance(99ms);
  f.buffer.expire(f.clock.now(), kDelay, f.ready);
  EXPECT_EQ(f.take(), (std::vector<int>{1}));
  f.clock.advance(1ms);
  f.buffer.expire(f.clock.now(), kDelay, f.ready);
  EXPECT_EQ(f.take(), (std::vector<int>{3, 4}));
  EXPECT_EQ(f.buffer.expected(), 5);
  f.push(2);  // too late: passed on as old, for the assembler to discard
  EXPECT_EQ(f.take(), (std::vector<int>{2}));
}

TEST(ReorderBuffer, WrapsAt65536) {
  Fixture f;
  f.push(65534);
  // Two ahead of 65534 when counted modulo 65536, so it is held for 65535 and not taken as old.
  f.push(0);
  f.push(65535);
  f.push(1);
  EXPECT_EQ(f.take(), (std::vector<int>{65534, 65535, 0, 1}));
}

TEST(ReorderBuffer, CopiesOfPendingAndPassedPackets) {
  Fixture f;
  f.push(1);
  f.push(3);
  f.push(3);  // second copy of a pending packet: dropped
  f.push(1);  // copy of one already passed on: passed again
  f.push(2);
  EXPECT_EQ(f.take(), (std::vector<int>{1, 1, 2, 3}));
}

TEST(ReorderBuffer, ZeroDelayPassesOutOfOrderPacketsAtOnce) {
  Fixture f;
  f.push(1, 7, 0us);
  f.push(3, 7, 0us);
  f.push(2, 7, 0us);
  EXPECT_EQ(f.take(), (std::vector<int>{1, 3, 2}));
}

TEST(ReorderBuffer, ReleaseLimitForcesTheFrontRun) {
  Fixture f;
  f.push(0);
  // Packet 1 is missing, so 2 to 512 stay pending: 511 packets, one short of the limit. The clock
  // stands still, so only the count can force the release.
  for (std::uint16_t s = 2; s < 2 + ReorderBuffer::kReleaseLimit - 1; ++s) f.push(s);
  EXPECT_EQ(f.take().size(), 1u);
  EXPECT_EQ(f.buffer.pending(), ReorderBuffer::kReleaseLimit - 1);
  f.push(static_cast<std::uint16_t>(2 + ReorderBuffer::kReleaseLimit - 1));  // the 512th
  const auto released = f.take();
  EXPECT_EQ(released.size(), ReorderBuffer::kReleaseLimit);
  EXPECT_EQ(released.front(), 2);
  EXPECT_EQ(f.buffer.pending(), 0u);
}

TEST(ReorderBuffer, SsrcChanges) {
  Fixture f;
  f.push(10, 1);
  f.push(12, 1);
  f.push(14, 1);
  EXPECT_EQ(f.take(), (std::vector<int>{10}));
  f.push(500, 2);  // new stream: the old one's pending packets first, in order
  EXPECT_EQ(f.take(), (std::vector<int>{12, 14, 500}));
  f.push(11, 1);  // late packet of the stream before: passed unchanged, nothing else
  EXPECT_EQ(f.take(), (std::vector<int>{11}));
  EXPECT_EQ(f.buffer.expected(), 501);
  f.push(900, 3);
  // Only the stream just before the current one is remembered. After 900 that is ssrc 2, so 40
  // from ssrc 1 starts afresh and the next expected number is 41.
  f.push(40, 1);  // seen two changes ago: a new stream again
  EXPECT_EQ(f.take(), (std::vector<int>{900, 40}));
  EXPECT_EQ(f.buffer.expected(), 41);
}

TEST(ReorderBuffer, ShortDatagramChangesNothing) {
  Fixture f;
  f.push(5);
  f.push(7);
  f.take();
  // Far beyond the 100 ms limit, so an ordinary push would release packet 7.
  f.clock.advance(1s);
  f.buffer.push(Bytes(11, 0xFF), f.clock.now(), kDelay, f.ready);  // not even the aged release runs
  EXPECT_EQ(f.take(), (std::vector<int>{-1}));
  EXPECT_EQ(f.buffer.pending(), 1u);
  EXPECT_EQ(f.buffer.expected(), 6);
}

TEST(MaxReorderDelay, EnvironmentOverrideAndDefault) {
  struct Case {
    std::optional<std::string> env;
    std::uint64_t override_us;
    std::chrono::microseconds want;
  };
  // A valid environment value wins over the override, even when it is 0. Text that is not wholly a
  // number falls back to the override, and an override of 0 means none, leaving 100 ms. The
  // longest value is 2^64, one too many for 64 bits, and is refused too.
  const std::vector<Case> cases = {
      {std::nullopt, 0, 100'000us}, {"0", 0, 0us},         {"+250", 0, 250us},      {"abc", 0, 100'000us},
      {"-5", 0, 100'000us},         {"", 0, 100'000us},    {"12 ", 0, 100'000us},   {std::nullopt, 3000, 3000us},
      {"abc", 3000, 3000us},        {"40", 3000, 40us},    {"18446744073709551616", 0, 100'000us},
  };
  for (const auto& c : cases) {
    max_delay_override().store(c.override_us);
    auto env = [&](std::string_view) { return c.env; };
    EXPECT_EQ(max_reorder_delay(env), c.want) << c.env.value_or("(unset)") << " / " << c.override_us;
  }
  // The override is shared state that outlives this test, so it is cleared for those that follow.
  max_delay_override().store(0);
}

TEST(ReorderBuffer, SharedDatagramsComeBackInOrderAsTheSameBuffers) {
  SharedReorderBuffer buffer;
  platform::sim::ManualClock clock;
  SharedReadyList ready;
  std::vector<std::shared_ptr<const Bytes>> sent;
  for (std::uint16_t seq : {1, 3, 4, 2}) sent.push_back(std::make_shared<const Bytes>(Rtp{seq, 0, 7}.bytes()));
  for (const auto& d : sent) buffer.push(d, clock.now(), kDelay, ready);
  ASSERT_EQ(ready.size(), 4u);
  // 1, then 2 with the 3 and 4 it held: the very buffers, never copies.
  EXPECT_EQ(ready[0].get(), sent[0].get());
  // `sent` still holds every buffer, so no address can have been reused and equal pointers prove
  // the same object.
  EXPECT_EQ(ready[1].get(), sent[3].get());
  EXPECT_EQ(ready[2].get(), sent[1].get());
  EXPECT_EQ(ready[3].get(), sent[2].get());
}

}  // namespace
}  // namespace kestrune::render::stream

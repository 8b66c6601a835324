/*
 * Exercises the video forwarder at two levels. The ForwarderState tests call take, and where
 * needed parity or requested, directly with a manual clock, checking which datagrams are kept, how
 * gaps and throughput are counted, and what parity and resends come out. The ForwardMedia tests
 * run the whole task on a runtime through Rig: datagrams and resend requests go in over channels,
 * while RecordingSink notes what is sent and can fail chosen sends. That task runs on other
 * threads, so these tests wait for packets or for its end before checking results.
 */
#include "app/host/media_forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "common/byte_order.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/service/media/frames.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::app::host {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
namespace asio = boost::asio;

// A video RTP datagram of `size` bytes (header included) with sequence `seq`.
Bytes rtp(std::uint16_t seq, std::size_t size = 200, std::uint8_t pt = kVideoPayloadType) {
  // 0x80 is RTP version 2 with no padding, extension or contributing sources. The timestamp grows
  // by 9000 per number, so sequence 5 carries 45000 and neighbours do not look like parts of one
  // frame. The payload depends on the sequence too, so mixed-up datagrams show in a byte
  // comparison. The fields written here need a size of at least 8.
  Bytes d(size, 0);
  d[0] = 0x80;
  d[1] = pt;
  store_be<std::uint16_t>(d.data() + 2, seq);
  store_be<std::uint32_t>(d.data() + 4, 9000u * seq);
  for (std::size_t i = 12; i < size; ++i) d[i] = static_cast<std::uint8_t>(seq * 7 + i);
  return d;
}

// The state is built from permille and clock, so both have to be declared before it. The parity
// choice shares the same permille object, so a test can change the rate after construction.
struct Fixture {
  platform::sim::ManualClock clock;
  std::shared_ptr<ParityPermille> permille = std::make_shared<ParityPermille>(0);
  ForwarderState state;
  explicit Fixture(std::optional<ParityMode> mode = std::nullopt)
      : state(mode ? std::optional<ParityChoice>(ParityChoice{*mode, permille}) : std::nullopt, clock) {}
};

TEST(ForwarderStateTest, OnlyValidVideoRtpIsKept) {
  Bytes padded_zero = rtp(1);
  // Bit 0x20 announces padding, whose length stands in the last byte and counts that byte itself,
  // so 0 cannot be right.
  padded_zero[0] |= 0x20;
  padded_zero.back() = 0;
  Bytes extension_past_end = rtp(2, 20);
  extension_past_end[0] |= 0x10;
  // The extension length counts 32-bit words: 100 words are 400 bytes, but after the 12-byte
  // header and the 4-byte extension header just 4 of the 20 bytes are left.
  store_be<std::uint16_t>(extension_past_end.data() + 14, 100);
  const struct {
    const char* name;
    Bytes datagram;
    bool kept;
  } cases[] = {
      {"12 bytes", rtp(3, 12), false},
      {"payload type 97 on the video port", rtp(4, 200, kAudioPayloadType), false},
      {"padding length 0", padded_zero, false},
      {"extension length past the end", extension_past_end, false},
      {"a good one", rtp(5), true},
  };
  for (const auto& c : cases) {
    Fixture f;
    bool tapped = false;
    MediaTaps taps;
    taps.tap_video = [&](const std::shared_ptr<const Bytes>&) { tapped = true; };
    auto stored = f.state.take(c.datagram, taps);
    EXPECT_EQ(stored != nullptr, c.kept) << c.name;
    EXPECT_EQ(tapped, c.kept) << c.name;
    // A refused datagram must leave no trace, or it could later be resent or counted as
    // throughput.
    EXPECT_EQ(f.state.retained().size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(f.state.window().packets(), c.kept ? 1u : 0u) << c.name;
    if (stored) {
      EXPECT_EQ(*stored, c.datagram) << c.name;
    }
  }
}

// In 10, 11, 14 the numbers 12 and 13 are missing, hence 2. A late 20 leaves the highest number at
// 21; if it moved back, the 22 would count 21 as missing.
TEST(ForwarderStateTest, GapsCountedOnSixteenBits) {
  const struct {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::uint64_t gaps;
  } cases[] = {
      {"10, 11, 14", {10, 11, 14}, 2},
      {"65535 then 0", {65535, 0}, 0},
      {"20 after 21 does not move back", {21, 20, 22}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (auto s : c.seqs) ASSERT_TRUE(f.state.take(rtp(s), {})) << c.name;
    EXPECT_EQ(f.state.window().gaps(), c.gaps) << c.name;
  }
}

TEST(ForwarderStateTest, ThroughputLoggedOncePerWholeSecond) {
  log::CaptureSink cap;
  Fixture f;
  // 1000 datagrams of 1250 bytes, the last exactly 1000 ms after the start.
  for (int i = 0; i < 1000; ++i) {
    if (i == 999) f.clock.advance(1000ms - 999ms);
    ASSERT_TRUE(f.state.take(rtp(static_cast<std::uint16_t>(i), 1250), {}));
    if (i < 999) f.clock.advance(1ms);
  }
  ASSERT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage), 1u) << cap.dump();
  // 1000 datagrams of 1250 bytes are 10,000,000 bits in 1000 ms, so 10000 kbps. The sequence runs
  // from 0 to 999 without a hole, so there are no gaps.
  EXPECT_TRUE(cap.contains(log::Level::Info, kMediaHandlersTarget, kForwarderThroughputMessage,
                           {{"pkts", 1000}, {"kbps", 10000}, {"gaps_before_intake", 0}}))
      << cap.dump();
}

// How many XOR parity packets 64 consecutive datagrams bring at a rate.
TEST(ForwarderStateTest, XorGroupSizeFollowsTheRate) {
  // The cases fit 1000 divided by the rate, within limits: 200 gives 5 and 100 gives 10, while 20
  // would give 50 and is held to 32, and 300 would give 3 and is held to 5. A rate of 0 brings no
  // parity.
  const struct {
    std::uint16_t permille;
    std::uint8_t group;
  } cases[] = {{200, 5}, {100, 10}, {20, 32}, {300, 5}, {0, 0}};
  for (const auto& c : cases) {
    Fixture f(ParityMode::xor_parity);
    f.permille->store(c.permille);
    std::vector<std::size_t> after;
    for (std::uint16_t s = 0; s < 64; ++s) {
      auto stored = f.state.take(rtp(s), {});
      auto owed = f.state.parity(s, *stored);
      EXPECT_TRUE(owed.failure_ends);
      for (const auto& p : owed.packets) {
        EXPECT_EQ(p[0], 3);
        after.push_back(s);
      }
    }
    EXPECT_EQ(f.state.xor_group_size_now(), c.group) << c.permille;
    const std::size_t expected = c.group == 0 ? 0 : 64 / c.group;
    ASSERT_EQ(after.size(), expected) << c.permille;
    // Parity comes with the datagram that fills a group: at 5 per group after 4, 9 and so on up to
    // 59, which makes 12 packets, while 60 to 63 wait in an open group.
    for (std::size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], (k + 1) * c.group - 1) << c.permille;
  }
}

TEST(ForwarderStateTest, RateChangeLoggedOnce) {
  log::CaptureSink cap;
  Fixture f(ParityMode::xor_parity);
  auto feed = [&](std::uint16_t s) {
    auto stored = f.state.take(rtp(s), {});
    (void)f.state.parity(s, *stored);
  };
  // The rate is still 0 here, so there is nothing to log. After the change eight packets see 200
  // permille, and a single line reports it as 20.0 percent.
  feed(1);
  EXPECT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kParityRatioMessage), 0u);
  f.permille->store(200);
  for (std::uint16_t s = 2; s < 10; ++s) feed(s);
  EXPECT_EQ(cap.count(log::Level::Info, kMediaHandlersTarget, kParityRatioMessage), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kMediaHandlersTarget, kParityRatioMessage, {{"pct", 20.0}, {"rs", false}}))
      << cap.dump();
}

TEST(ForwarderStateTest, FirstPacketLogsANonZeroRateAndReedSolomonFollowsIt) {
  log::CaptureSink cap;
  Fixture f(ParityMode::reed_solomon);
  f.permille->store(250);
  auto stored = f.state.take(rtp(7), {});
  auto owed = f.state.parity(7, *stored);
  // This flag says what a failed parity send means: true for XOR, where the forwarder stops, and
  // false here, where it drops the rest of the list and goes on.
  EXPECT_FALSE(owed.failure_ends);
  EXPECT_TRUE(cap.contains(log::Level::Info, kMediaHandlersTarget, kParityRatioMessage, {{"pct", 25.0}, {"rs", true}}))
      << cap.dump();
  EXPECT_FLOAT_EQ(f.state.rs_ratio(), 0.25f);
}

TEST(ForwarderStateTest, RetransmissionRequests) {
  Fixture f;
  // Retained: 1000 to 2023 (1024 entries; the 100 older ones are gone).
  for (std::uint16_t s = 900; s < 2024; ++s) ASSERT_TRUE(f.state.take(rtp(s), {}));
  ASSERT_EQ(f.state.retained().size(), 1024u);

  // 2000 distinct numbers: only the first 1024 (0 to 1023) are looked at.
  RetransmitRequest many;
  for (std::uint16_t s = 0; s < 2000; ++s) many.push_back(s);
  // Of the 1024 numbers looked at, 1000 to 1023 are retained, which makes 24. Without that limit
  // 1000 to 1999 would match and give 1000.
  EXPECT_EQ(f.state.requested(many).size(), 24u);

  // A number named twice is resent once; gone ones give nothing; oldest first.
  auto twice = f.state.requested({1500, 1500, 950, 1001});
  ASSERT_EQ(twice.size(), 2u);
  // A retained datagram has no kind byte in front, so its sequence sits at offset 2, not 3 as in a
  // sent packet.
  EXPECT_EQ(load_be<std::uint16_t>(twice[0]->data() + 2), 1001);
  EXPECT_EQ(load_be<std::uint16_t>(twice[1]->data() + 2), 1500);

  // 0 is a number like any other.
  Fixture g;
  ASSERT_TRUE(g.state.take(rtp(0), {}));
  EXPECT_EQ(g.state.requested({0}).size(), 1u);
}

TEST(MediaPacketsTest, FrameIsKindThenDatagramWithRoomToSpare) {
  const Bytes d = rtp(3, 100);
  const Bytes p = media_packets::frame(kVideoPacketKind, d);
  ASSERT_EQ(p.size(), 101u);
  EXPECT_EQ(p[0], 1);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), p.begin() + 1));
  EXPECT_GE(p.capacity(), 101u + kMediaPacketSpare);
}

// ---- the forwarder task over channels and a recording sink ----

class RecordingSink final : public MediaSink {
 public:
  // Nothing is awaited while the lock is held, so it is not kept across a suspension. attempts_
  // counts failed sends too, whereas sent_ holds those that succeeded: fail_at goes by the first,
  // fail_after by the second.
  asio::awaitable<bool> send(Bytes packet) override {
    std::scoped_lock lock(mu_);
    const std::size_t attempt = attempts_++;
    if (fail_after_ && sent_.size() >= *fail_after_) co_return false;
    if (fail_at_.contains(attempt)) co_return false;
    sent_.push_back(std::move(packet));
    co_return true;
  }
  // The sends with these indices (counting every attempt from 0) fail.
  void fail_at(std::set<std::size_t> attempts) {
    std::scoped_lock lock(mu_);
    fail_at_ = std::move(attempts);
  }
  std::vector<Bytes> sent() const {
    std::scoped_lock lock(mu_);
    return sent_;
  }
  void fail_after(std::size_t n) {
    std::scoped_lock lock(mu_);
    fail_after_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> sent_;
  std::optional<std::size_t> fail_after_;
  std::set<std::size_t> fail_at_;
  std::size_t attempts_ = 0;
};

// Members are destroyed in reverse order, so the senders close their channels before the runtime
// goes.
struct Rig {
  core::runtime::Runtime rt{2, 1};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ParityPermille> permille = std::make_shared<ParityPermille>(0);
  core::runtime::Sender<Bytes> intake;
  core::runtime::Sender<RetransmitRequest> requests;
  std::future<void> done;

  // `queued` waits in the intake before the forwarder starts, so it is
  // taken as one batch.
  void start(std::optional<ParityMode> mode, MediaTaps taps = {}, std::vector<Bytes> queued = {}) {
    auto [itx, irx] = core::runtime::make_channel<Bytes>(4096);
    auto [rtx, rrx] = core::runtime::make_unbounded_channel<RetransmitRequest>();
    intake = std::move(itx);
    requests = std::move(rtx);
    if (!queued.empty()) (void)intake.send_blocking_many(std::span(queued));
    handlers::VideoForwarder f{.parity = mode ? std::optional<ParityChoice>(ParityChoice{*mode, permille}) : std::nullopt,
                               .intake = std::move(irx),
                               .requests = std::move(rrx),
                               .sink = sink,
                               .taps = std::move(taps)};
    auto task = handlers::forward_media(std::move(f));
    // On a strand, as the host's task handles run it: the forwarder's select
    // launches its waits together, and they must not finish on another thread
    // while it still launches them.
    done = asio::co_spawn(asio::make_strand(core::runtime::executor(rt)), std::move(task), asio::use_future);
  }
  // Waits (bounded) until the sink holds n packets.
  bool wait_for(std::size_t n) {
    // Gives up after 2000 rounds of 1 ms, so a lost packet fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (sink->sent().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool ended() { return done.wait_for(2s) == std::future_status::ready; }
};

TEST(ForwardMediaTest, SendsMediaAndParityAndServesRequests) {
  Rig rig;
  rig.permille->store(200);
  rig.start(ParityMode::xor_parity);
  for (std::uint16_t s = 10; s < 15; ++s) ASSERT_TRUE(rig.intake.send_blocking(rtp(s)));
  // Five datagrams and the parity of their group make 6. After that the 12-byte one adds nothing,
  // 12 is resent once though named twice, and 99 was not taken, so the count ends at 7.
  ASSERT_TRUE(rig.wait_for(6));
  rig.intake.send_blocking(rtp(200, 12));  // not valid: dropped
  ASSERT_EQ(rig.requests.try_send({12, 12, 99}), core::runtime::TrySend::Sent);
  ASSERT_TRUE(rig.wait_for(7));
  const auto sent = rig.sink->sent();
  ASSERT_EQ(sent.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i][0], 1);
    EXPECT_EQ(load_be<std::uint16_t>(sent[i].data() + 3), 10 + i);
  }
  EXPECT_EQ(sent[5][0], 3);
  // An XOR packet starts with kind 3, then the first sequence of its group in two bytes, then the
  // number of datagrams it covers.
  EXPECT_EQ(load_be<std::uint16_t>(sent[5].data() + 1), 10);
  EXPECT_EQ(sent[5][3], 5);
  EXPECT_EQ(sent[6][0], 1);
  EXPECT_EQ(Bytes(sent[6].begin() + 1, sent[6].end()), rtp(12));

  // Closing the retransmission channel (a newer intake took the cell) ends it.
  rig.requests = {};
  EXPECT_TRUE(rig.ended());
  // The test left its intake sender open, so a closed channel shows that the forwarder let go of
  // the receiving end.
  EXPECT_TRUE(rig.intake.is_closed());
}

// Datagrams taken together go out first, then the XOR parity of the groups
// they closed: a batch of one size goes to the socket in whole runs.
TEST(ForwardMediaTest, ABatchSendsItsXorParityBehindItsDatagrams) {
  Rig rig;
  rig.permille->store(200);
  std::vector<Bytes> queued;
  for (std::uint16_t s = 0; s < 12; ++s) queued.push_back(rtp(s));
  rig.start(ParityMode::xor_parity, {}, std::move(queued));
  ASSERT_TRUE(rig.wait_for(14));
  const auto sent = rig.sink->sent();
  ASSERT_EQ(sent.size(), 14u);
  std::vector<int> kinds;
  // Media is listed by its sequence and parity by its kind made negative, so one comparison checks
  // the whole order. 0 to 4 and 5 to 9 fill two groups; 10 and 11 leave a third one open.
  for (const auto& p : sent) kinds.push_back(p[0] == 1 ? load_be<std::uint16_t>(p.data() + 3) : -p[0]);
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -3, -3}));
  // Each parity packet still covers its own group, in the groups' order.
  EXPECT_EQ(load_be<std::uint16_t>(sent[12].data() + 1), 0);
  EXPECT_EQ(load_be<std::uint16_t>(sent[13].data() + 1), 5);
  for (std::uint16_t s = 0; s < 12; ++s) EXPECT_EQ(Bytes(sent[s].begin() + 1, sent[s].end()), rtp(s)) << s;
}

// One frame of four datagrams at half parity brings two Reed-Solomon
// packets behind the fourth; the first fails: the second is dropped, the
// next datagram and its own parity still go.
TEST(ForwardMediaTest, AFailedReedSolomonSendDropsOnlyTheRestOfItsList) {
  auto frame_packet = [](std::uint16_t seq, std::uint32_t timestamp, bool marker) {
    Bytes d = rtp(seq);
    // The marker bit, 0x80 in the second byte, ends a frame. The shared timestamp ties its
    // datagrams together, where rtp alone would give them different ones.
    d[1] = static_cast<std::uint8_t>(kVideoPayloadType | (marker ? 0x80 : 0));
    store_be<std::uint32_t>(d.data() + 4, timestamp);
    return d;
  };
  Rig rig;
  rig.permille->store(500);
  // Attempts 0 to 3 are the four datagrams, so 4 is the first parity packet. The second is not
  // tried, and datagram 5 with one parity packet brings the stored total to 4 + 2 = 6.
  rig.sink->fail_at({4});
  std::vector<Bytes> queued;
  for (std::uint16_t s = 1; s <= 4; ++s) queued.push_back(frame_packet(s, 3000, s == 4));
  queued.push_back(frame_packet(5, 6000, true));
  rig.start(ParityMode::reed_solomon, {}, std::move(queued));
  ASSERT_TRUE(rig.wait_for(6));
  // Gives a packet too many the time to arrive, since wait_for returns as soon as 6 are there.
  std::this_thread::sleep_for(20ms);
  const auto sent = rig.sink->sent();
  ASSERT_EQ(sent.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load_be<std::uint16_t>(sent[i].data() + 3), i + 1);
  EXPECT_EQ(sent[4][0], 1);
  EXPECT_EQ(load_be<std::uint16_t>(sent[4].data() + 3), 5);
  EXPECT_EQ(sent[5][0], static_cast<std::uint8_t>(core::service::media::MediaFrameType::RsParity));
  EXPECT_EQ(rig.done.wait_for(20ms), std::future_status::timeout);  // it goes on
}

// A failed resend is skipped; the walk goes on to the next one.
TEST(ForwardMediaTest, AFailedResendIsSkipped) {
  Rig rig;
  rig.start(std::nullopt);
  for (std::uint16_t s = 0; s < 3; ++s) ASSERT_TRUE(rig.intake.send_blocking(rtp(s)));
  ASSERT_TRUE(rig.wait_for(3));
  // Set once the datagrams have used attempts 0 to 2, so attempt 3 is the resend of 0; those of 1
  // and 2 follow and make 5.
  rig.sink->fail_at({3});
  ASSERT_EQ(rig.requests.try_send({0, 1, 2}), core::runtime::TrySend::Sent);
  ASSERT_TRUE(rig.wait_for(5));
  const auto sent = rig.sink->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(load_be<std::uint16_t>(sent[3].data() + 3), 1);
  EXPECT_EQ(load_be<std::uint16_t>(sent[4].data() + 3), 2);
}

TEST(ForwardMediaTest, EndsWhenTheIntakeCloses) {
  Rig rig;
  rig.start(std::nullopt);
  // Replacing the sender closes the channel. The requests sender stays open, so the intake alone
  // brings the end.
  rig.intake = {};
  EXPECT_TRUE(rig.ended());
}

TEST(ForwardMediaTest, FailedMediaSendEnds) {
  Rig rig;
  rig.sink->fail_after(1);
  rig.start(std::nullopt);
  ASSERT_TRUE(rig.intake.send_blocking(rtp(1)));
  ASSERT_TRUE(rig.intake.send_blocking(rtp(2)));
  EXPECT_TRUE(rig.ended());
  EXPECT_EQ(rig.sink->sent().size(), 1u);
}

TEST(ForwardMediaTest, FailedXorParitySendEnds) {
  Rig rig;
  rig.permille->store(200);
  rig.sink->fail_after(5);  // the five datagrams go, their parity does not
  rig.start(ParityMode::xor_parity);
  for (std::uint16_t s = 0; s < 5; ++s) ASSERT_TRUE(rig.intake.send_blocking(rtp(s)));
  EXPECT_TRUE(rig.ended());
}

TEST(ForwardMediaTest, BrowserLinkTakesMediaButNotRetransmissions) {
  Rig rig;
  rig.permille->store(200);
  std::atomic<int> offered{0};
  MediaTaps taps;
  taps.offer_video = [&](ByteView) {
    ++offered;
    // True says the link took the datagram, and then neither it nor its parity goes to the sink;
    // otherwise ten datagrams at 200 permille would bring two parity packets there.
    return true;
  };
  rig.start(ParityMode::xor_parity, taps);
  for (std::uint16_t s = 0; s < 10; ++s) ASSERT_TRUE(rig.intake.send_blocking(rtp(s)));
  for (int i = 0; i < 2000 && offered.load() < 10; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(offered.load(), 10);
  ASSERT_EQ(rig.requests.try_send({3}), core::runtime::TrySend::Sent);
  // The request is taken before the closed channel is seen, then it ends.
  rig.requests = {};
  EXPECT_TRUE(rig.ended());
  const auto sent = rig.sink->sent();
  // Datagram 3 went to the link and was still retained. Its resend goes to the sink without being
  // offered, so the offered count stays at 10.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 1);
  EXPECT_EQ(load_be<std::uint16_t>(sent[0].data() + 3), 3);
  EXPECT_EQ(offered.load(), 10);
}

}  // namespace
}  // namespace kestrune::app::host

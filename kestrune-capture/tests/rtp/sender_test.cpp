/*
 * Runs the RTP sending path against a manual clock, scripted random numbers and recording sockets,
 * so that pacing, sequence numbers and sent bytes can be checked exactly. PacedFixture fills a
 * SenderState by hand for direct calls to packetize, while SpawnFixture supplies the dependencies
 * for RtpSender's own bind and spawn. Option parsing, the queue's overflow rule and destination
 * parsing are tested separately, without a socket.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "kestrune-capture/rtp/destination.hpp"
#include "kestrune-capture/rtp/sender.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/random.hpp"
#include "platform/sim/udp.hpp"

namespace kestrune::capture::rtp {
namespace {

using namespace std::chrono_literals;
using platform::MonoTime;

// Sleeping moves the test clock to the deadline and notes it.
class ClockSleeper : public platform::Sleeper {
 public:
  explicit ClockSleeper(platform::sim::ManualClock& clock) : clock_(clock) {}
  void sleep_until(MonoTime deadline) override {
    deadlines.push_back(deadline);
    // A deadline already past leaves the clock alone; it must not run backwards.
    if (deadline > clock_.now()) clock_.advance(deadline - clock_.now());
  }
  std::vector<MonoTime> deadlines;

 private:
  platform::sim::ManualClock& clock_;
};

// An H.264 access unit of `packets` single-NAL packets.
Bytes au_of_packets(std::size_t packets) {
  Bytes au;
  for (std::size_t i = 0; i < packets; ++i) {
    au.insert(au.end(), {0, 0, 0, 1, 0x41});
    // 0x41 and 99 filler bytes make a 100-byte NAL unit, well under the 1188-byte limit, so each
    // becomes one packet; 0x55 cannot form a start code.
    au.resize(au.size() + 99, 0x55);
  }
  return au;
}

struct PacedFixture {
  // Declared before the sleeper, which is initialised with it; state then holds raw pointers to
  // both.
  platform::sim::ManualClock clock;
  ClockSleeper sleeper{clock};
  platform::sim::RecordingUdpSocket* socket = nullptr;
  SenderState state;

  PacedFixture(std::uint32_t fps, std::uint32_t kbps, bool with_timer = true) {
    auto s = std::make_unique<platform::sim::RecordingUdpSocket>();
    socket = s.get();
    state.socket = std::move(s);
    state.clock = &clock;
    state.timer = with_timer ? &sleeper : nullptr;
    state.ssrc = 0x11223344;
    state.sequence = 100;
    state.pacer.begin(clock.now(), fps, std::make_shared<BitrateCell>(kbps));
  }
};

double ms_between(MonoTime a, MonoTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

TEST(Pacing, HundredPacketsGoOutInBurstsAtEightMillisecondSteps) {
  PacedFixture f(60, 20000);
  const MonoTime t0 = f.clock.now();
  ASSERT_TRUE(packetize(f.state, au_of_packets(100), 9000).ok());
  // 100 packets at 60 frames per second need 100 * 60 / 1000 = 6 per millisecond. An 8 ms step
  // covers 48 packets, so the waits fall at 8 and 16 ms and the computed end is 100 / 6 = 16.67
  // ms.
  EXPECT_DOUBLE_EQ(f.state.pacer.rate, 6.0);
  ASSERT_EQ(f.sleeper.deadlines.size(), 2u);
  EXPECT_NEAR(ms_between(t0, f.sleeper.deadlines[0]), 8.0, 1e-6);
  EXPECT_NEAR(ms_between(t0, f.sleeper.deadlines[1]), 16.0, 1e-6);
  EXPECT_NEAR(ms_between(t0, *f.state.pacer.previous_end), 100.0 / 6.0, 1e-6);
  EXPECT_EQ(f.socket->sent().size(), 100u);

  // The next unit may not start before this one's computed end.
  ASSERT_TRUE(packetize(f.state, au_of_packets(100), 10500).ok());
  // The clock stands at 16 ms after the last wait, while the previous end is 16.67 ms; the later
  // of the two becomes the start.
  EXPECT_NEAR(ms_between(t0, *f.state.pacer.start), 100.0 / 6.0, 1e-6);
  EXPECT_NEAR(ms_between(t0, f.sleeper.deadlines[2]), 100.0 / 6.0 + 8.0, 1e-6);
}

TEST(Pacing, SmallUnitRunsAtTheBitrateFloorWithoutWaiting) {
  PacedFixture f(60, 20000);
  const MonoTime t0 = f.clock.now();
  ASSERT_TRUE(packetize(f.state, au_of_packets(10), 0).ok());
  // The frame rate alone asks for 10 * 60 / 1000 = 0.6 packets per ms. The bitrate with 10% on
  // top, in packets of 9600 bits (1200 bytes), gives 2.29, and the larger value wins. Ten packets
  // then take 4.36 ms, less than the first 8 ms step, so nothing waits.
  EXPECT_NEAR(f.state.pacer.rate, 20000.0 * 1000 * 1.1 / 9600 / 1000, 1e-9);
  EXPECT_TRUE(f.sleeper.deadlines.empty());
  EXPECT_NEAR(ms_between(t0, *f.state.pacer.previous_end), 4.3636, 1e-3);

  // Later than the previous end: the unit starts now.
  f.clock.advance(10ms);
  ASSERT_TRUE(packetize(f.state, au_of_packets(10), 0).ok());
  EXPECT_EQ(*f.state.pacer.start, t0 + 10ms);
}

TEST(Pacing, WithoutATimerNothingWaitsButDeadlinesAreKept) {
  PacedFixture f(60, 20000, /*with_timer=*/false);
  const MonoTime t0 = f.clock.now();
  ASSERT_TRUE(packetize(f.state, au_of_packets(100), 0).ok());
  EXPECT_TRUE(f.sleeper.deadlines.empty());
  EXPECT_EQ(f.clock.now(), t0);
  // Only the sleeping is left out: the end still lands at 16.67 ms although the clock has not
  // moved.
  EXPECT_NEAR(ms_between(t0, *f.state.pacer.previous_end), 100.0 / 6.0, 1e-6);
}

TEST(Pacing, ZeroBitrateAndNoUnitEdges) {
  // With a bitrate of 0 the frame-rate term alone sets the rate: 1 packet * 1 fps / 1000.
  PacedFixture f(1, 0);
  ASSERT_TRUE(packetize(f.state, au_of_packets(1), 0).ok());
  // max(1 * 1 / 1000, 1 * 1.1 / 9.6 / 1000 ... ) — never below 0.001 per ms.
  EXPECT_GE(f.state.pacer.rate, 0.001);
  const auto before = f.state.pacer.previous_end;
  ASSERT_TRUE(packetize(f.state, Bytes{1, 2, 3, 4}, 0).ok());  // no start code: untouched
  EXPECT_EQ(f.state.pacer.previous_end, before);
  EXPECT_EQ(f.socket->sent().size(), 1u);
}

TEST(Packetize, WritesHeaderSequenceAndPayloadBytes) {
  PacedFixture f(60, 20000);
  const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88};
  ASSERT_TRUE(packetize(f.state, au, 0xA0B0C0D0).ok());
  const auto sent = f.socket->sent();
  ASSERT_EQ(sent.size(), 2u);
  // Both packets share the timestamp, and only the second, the unit's last, has the marker: 0xE0
  // instead of 0x60.
  EXPECT_EQ(sent[0], (Bytes{0x80, 0x60, 0, 100, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44, 0x67, 0x42}));
  EXPECT_EQ(sent[1], (Bytes{0x80, 0xE0, 0, 101, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44, 0x65, 0x88}));
  EXPECT_EQ(f.state.sequence, 102);
}

TEST(Packetize, SequenceWrapsAt65536) {
  PacedFixture f(60, 20000);
  f.state.sequence = 65535;
  ASSERT_TRUE(packetize(f.state, au_of_packets(2), 0).ok());
  const auto sent = f.socket->sent();
  EXPECT_EQ(sent[0][2], 0xFF);
  EXPECT_EQ(sent[0][3], 0xFF);
  EXPECT_EQ(sent[1][2], 0x00);
  EXPECT_EQ(sent[1][3], 0x00);
}

TEST(Packetize, FailedSendKeepsItsSequenceNumberForTheNextUnit) {
  PacedFixture f(60, 20000);
  // The index counts from 0: packets 100 and 101 go out and the third send fails.
  f.socket->fail_send(2, platform::NetError{platform::NetErrorKind::WouldBlock, 11, "Resource temporarily unavailable"});
  const auto end_before = f.state.pacer.previous_end;
  auto r = packetize(f.state, au_of_packets(5), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 11);
  EXPECT_EQ(f.socket->sent().size(), 2u);  // the rest of the unit is dropped
  // The number advances only after a successful send, so 102 is free for the next unit and the
  // dropped rest leaves no gap in the numbering. The pacer's end is not updated for the broken
  // unit either.
  EXPECT_EQ(f.state.sequence, 102);
  EXPECT_EQ(f.state.pacer.previous_end, end_before);

  ASSERT_TRUE(packetize(f.state, au_of_packets(1), 2).ok());
  const auto sent = f.socket->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2][3], 102);  // the failed packet's number
}

TEST(SenderOptions, EnvironmentTexts) {
  struct Case {
    std::map<std::string, std::string> env;
    SenderOptions want;
  };
  // Values are inline_mode, pacing and queue_capacity. A capacity that is not a positive number,
  // or is too large to parse, falls back to 3; pacing goes off for "0" but not for "00"; "true"
  // selects inline mode but "TRUE" does not. Inline mode turns pacing off and ignores the
  // capacity, as the row with 9 shows.
  const std::vector<Case> cases = {
      {{}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "+5"}}, {false, true, 5}},
      {{{"KESTRUNE_RTP_QCAP", "0"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "-1"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "abc"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", ""}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "+"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "99999999999999999999999"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_QCAP", "007"}}, {false, true, 7}},
      {{{"KESTRUNE_RTP_PACE", "0"}}, {false, false, 3}},
      {{{"KESTRUNE_RTP_PACE", "00"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_INLINE", "TRUE"}}, {false, true, 3}},
      {{{"KESTRUNE_RTP_INLINE", "1"}}, {true, false, 3}},
      {{{"KESTRUNE_RTP_INLINE", "on"}}, {true, false, 3}},
      {{{"KESTRUNE_RTP_INLINE", "true"}, {"KESTRUNE_RTP_QCAP", "9"}}, {true, false, 3}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const SenderOptions got = read_sender_options(env);
    EXPECT_EQ(got.inline_mode, c.want.inline_mode);
    EXPECT_EQ(got.pacing, c.want.pacing);
    EXPECT_EQ(got.queue_capacity, c.want.queue_capacity);
    if (got.inline_mode) {
      EXPECT_EQ(asked, std::vector<std::string>{"KESTRUNE_RTP_INLINE"});  // the others are not read
    }
  }
}

TEST(SendQueue, AFullQueueIsEmptiedNotTrimmed) {
  SendQueue q(3);
  for (std::uint32_t ts = 1; ts <= 3; ++ts) EXPECT_EQ(q.push({Bytes{1}, ts}), 0u);
  // push returns how many waiting units it threw away: the fourth finds three, drops them all and
  // is queued alone.
  EXPECT_EQ(q.push({Bytes{4}, 4}), 3u);
  EXPECT_EQ(q.size(), 1u);
  // Stopping first keeps the second pop_wait from blocking on the empty queue; a unit already
  // queued is still handed out.
  q.stop();
  auto only = q.pop_wait();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->rtp_timestamp, 4u);
  EXPECT_FALSE(q.pop_wait());  // stopped and drained
}

struct SpawnFixture {
  platform::sim::ManualClock clock;
  platform::sim::ScriptedRandom random;
  // Shared recordings, one per opened socket, which stay readable after the sender and its socket
  // are destroyed.
  std::vector<std::shared_ptr<platform::sim::RecordingUdpState>> sockets;
  std::map<std::string, std::string> env;

  // The lambdas capture this, so the fixture has to outlive a sender built from them.
  SenderDeps deps() {
    SenderDeps d;
    d.clock = &clock;
    d.random = &random;
    d.open = [this](platform::IpFamily family) -> Result<std::unique_ptr<platform::UdpSocket>, platform::NetError> {
      auto s = std::make_unique<platform::sim::RecordingUdpSocket>(family);
      sockets.push_back(s->state());
      return std::unique_ptr<platform::UdpSocket>(std::move(s));
    };
    d.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return d;
  }
};

Bytes u64_le(std::uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(RtpSenderBind, BindsTheFamilyConnectsAndDrawsANonZeroSsrc) {
  SpawnFixture f;
  f.random.push(u64_le(0));                      // an SSRC of 0 is drawn again
  f.random.push(u64_le(0xFFFF'FFFF'DEAD'BEEF));  // SSRC 0xDEADBEEF
  f.random.push(u64_le(0x0001'2345));            // sequence 0x2345
  auto dest = resolve_dest("rtp://192.168.1.20:5004/video");
  ASSERT_TRUE(dest.ok()) << dest.error();
  auto state = RtpSender::bind(*dest, VideoCodec::Hevc, f.deps());
  ASSERT_TRUE(state.ok());
  // The SSRC takes the low 32 bits of its draw, and the sequence number the low 16 bits of the
  // next.
  EXPECT_EQ(state->ssrc, 0xDEADBEEFu);
  EXPECT_EQ(state->sequence, 0x2345);
  EXPECT_FALSE(state->pacer.on());
  ASSERT_EQ(f.sockets.size(), 1u);
  EXPECT_EQ(f.sockets[0]->bound()->to_string(), "0.0.0.0:0");
  EXPECT_EQ(f.sockets[0]->peer()->to_string(), "192.168.1.20:5004");
  EXPECT_EQ(f.sockets[0]->requested_send_buffer(), 4194304);

  f.random.push(u64_le(7));
  f.random.push(u64_le(8));
  auto v6 = RtpSender::bind(*resolve_dest("[::1]:5004"), VideoCodec::H264, f.deps());
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(f.sockets[1]->bound()->to_string(), "[::]:0");
  EXPECT_EQ(f.sockets[1]->peer()->to_string(), "[::1]:5004");
}

TEST(RtpSenderSpawn, ThreadedSenderDrainsItsQueueWhenDropped) {
  SpawnFixture f;
  f.env["KESTRUNE_RTP_PACE"] = "0";
  for (int i = 0; i < 2; ++i) f.random.push(u64_le(0x1000 + i));
  {
    auto sender = RtpSender::spawn(*resolve_dest("127.0.0.1:9"), VideoCodec::H264, 60,
                                   std::make_shared<BitrateCell>(20000), f.deps());
    ASSERT_TRUE(sender.ok());
    EXPECT_FALSE(sender->is_inline());
    EXPECT_EQ(f.sockets[0]->requested_send_timeout(), std::chrono::microseconds(250000));
    // Two units fit the default capacity of 3, so neither push clears the queue. Leaving the scope
    // destroys the sender, which still sends what is queued: 2 + 1 packets.
    sender->send(au_of_packets(2), 1);
    sender->send(au_of_packets(1), 2);
  }
  EXPECT_EQ(f.sockets[0]->sent().size(), 3u);
}

TEST(RtpSenderSpawn, InlineSendsOnTheCallersThread) {
  SpawnFixture f;
  f.env["KESTRUNE_RTP_INLINE"] = "on";
  for (int i = 0; i < 2; ++i) f.random.push(u64_le(0x2000 + i));
  auto sender = RtpSender::spawn(*resolve_dest("127.0.0.1:9"), VideoCodec::Av1, 60, nullptr, f.deps());
  ASSERT_TRUE(sender.ok());
  EXPECT_TRUE(sender->is_inline());
  // 3000 bytes become slices of 1185, 1185 and 630. They can be counted right after the call
  // because the sending happens inside it.
  sender->send(Bytes(3000, 0x12), 5);
  EXPECT_EQ(f.sockets[0]->sent().size(), 3u);
}

TEST(ResolveDest, TextsAndErrors) {
  auto plain = resolve_dest("rtp://127.0.0.1:5004/video/extra");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->to_string(), "127.0.0.1:5004");

  auto bad = resolve_dest("rtp://nothing-here");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind(fmt::format(fmt::runtime(kDestResolveError), "nothing-here", ""), 0), 0u) << bad.error();

  auto bad_port = resolve_dest("localhost:99999");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().rfind(fmt::format(fmt::runtime(kDestResolveError), "localhost:99999", ""), 0), 0u)
      << bad_port.error();
}

}  // namespace
}  // namespace kestrune::capture::rtp

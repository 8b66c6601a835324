// The media path of the hold task: loss tracking, XOR repair, the loss
// check's delays and give-up, the delay budget and the viewer's line commands.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/play/hold/lines.hpp"
#include "app/play/hold/hold.hpp"
#include "app/play/hold/media.hpp"
#include "app/play/hold/repair.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/service/media/fec_encoder.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "platform/udp.hpp"
#include "support/hold_host.hpp"

namespace kestrune::app::play::hold {
namespace {

namespace asio = boost::asio;
namespace log = core::log;
using namespace std::chrono_literals;
using testing::FakeHost;
using testing::media;
using testing::RecordingInput;
using testing::rtp;
using testing::xor_body;
using Kind = SeqOutcome::Kind;

void settle(asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

template <class F>
void run_now(asio::io_context& ctx, F f) {
  bool done = false;
  asio::co_spawn(ctx, std::move(f), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  settle(ctx);
  ASSERT_TRUE(done);
}

// A UDP socket on 127.0.0.1 standing in for the viewer program.
struct ViewerPort {
  std::unique_ptr<platform::UdpSocket> socket;
  std::uint16_t port = 0;
  ViewerPort() {
    auto s = platform::open_udp(platform::IpFamily::V4);
    if (!s) return;
    socket = std::move(s).value();
    if (!socket->bind(platform::IpEndpoint{platform::IpAddress::loopback_v4(), 0})) return;
    auto local = socket->local_endpoint();
    if (local) port = local.value().port;
    (void)socket->set_recv_timeout(std::chrono::milliseconds(200));
  }
  // Datagrams already delivered (the sends were awaited before).
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      auto r = socket->recv_from(buf);
      if (!r) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.value().size));
      (void)socket->set_recv_timeout(std::chrono::milliseconds(20));
    }
    (void)socket->set_recv_timeout(std::chrono::milliseconds(200));
    return out;
  }
};

core::adapt::RateController controller() {
  core::adapt::RateSettings s;
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.max_kbps = 20000;
  return core::adapt::RateController(s);
}

TEST(LossTracker, SequenceCases) {
  const MonoTime t0{};
  struct Step {
    std::uint16_t seq;
    SeqOutcome want;
  };
  struct Case {
    const char* what;
    bool nack;
    std::vector<Step> steps;
    std::vector<std::uint16_t> missing_after;
    std::optional<std::uint16_t> last_after;
    std::uint32_t nack_ok = 0;
  };
  const std::vector<Case> cases = {
      {"wrap in order", true, {{65534, {}}, {65535, {}}, {0, {}}, {1, {}}}, {}, 1},
      {"gap asked at once", true, {{100, {}}, {103, {Kind::Ask, {101, 102}}}}, {101, 102}, 103},
      {"late packet fills its place", true, {{100, {}}, {103, {Kind::Ask, {101, 102}}}, {102, {}}}, {101}, 103, 1},
      {"gap without retransmission", false, {{100, {}}, {103, {}}}, {101, 102}, 103},
      {"jump resets", true, {{100, {}}, {300, {Kind::Reset, {}}}, {301, {}}}, {}, 301},
      {"reordered is ignored", true, {{500, {}}, {450, {}}}, {}, 500},
      {"late beyond a gap's reach", true, {{500, {}}, {300, {}}, {501, {}}}, {}, 501},
      {"as far behind as the store keeps", true, {{1500, {}}, {476, {}}}, {}, 1500},
      {"far behind resets", true, {{1500, {}}, {475, {Kind::Reset, {}}}}, {}, 475},
      {"far behind across the wrap", true, {{100, {}}, {64000, {Kind::Reset, {}}}}, {}, 64000},
      {"duplicate of the newest", true, {{7, {}}, {7, {}}}, {}, 7},
      {"largest gap still tracked", true, {{0, {}}, {128, {Kind::Ask, {}}}}, {}, 128},
  };
  for (const auto& c : cases) {
    RepairState r;
    for (const auto& s : c.steps) {
      auto got = LossTracker::on_video_seq(r, s.seq, c.nack, t0);
      if (std::string(c.what) == "largest gap still tracked" && s.seq == 128) {
        EXPECT_EQ(got.kind, Kind::Ask) << c.what;
        ASSERT_EQ(got.ask.size(), 127u) << c.what;
        EXPECT_EQ(got.ask.front(), 1);
        EXPECT_EQ(got.ask.back(), 127);
        EXPECT_EQ(r.missing.size(), 127u) << c.what;
        EXPECT_EQ(r.nack_sent, 127u) << c.what;
        continue;
      }
      EXPECT_EQ(got, s.want) << c.what << " at " << s.seq;
    }
    if (std::string(c.what) != "largest gap still tracked") {
      std::vector<std::uint16_t> missing;
      for (const auto& [seq, m] : r.missing) missing.push_back(seq);
      EXPECT_EQ(missing, c.missing_after) << c.what;
      EXPECT_EQ(r.missing_now, c.missing_after.size()) << c.what;
    }
    EXPECT_EQ(r.last_seq, c.last_after) << c.what;
    EXPECT_EQ(r.nack_ok, c.nack_ok) << c.what;
    EXPECT_EQ(r.received, c.steps.size()) << c.what;
  }
  // A step of 129 resets instead, and forgets what was missing.
  RepairState r;
  LossTracker::on_video_seq(r, 0, true, t0);
  LossTracker::on_video_seq(r, 3, true, t0);
  ASSERT_EQ(r.missing.size(), 2u);
  EXPECT_EQ(LossTracker::on_video_seq(r, 132, true, t0).kind, Kind::Reset);
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.missing_now, 2u);  // the counters stay
}

// The loss on the wire: every number of a gap, whether parity rebuilt it
// before the gap showed or not, over the numbers the stream moved on by.
// A number already rebuilt is neither missing nor asked for.
TEST(LossTracker, WireLossCountsEveryGapAndARebuiltNumberIsNotMissing) {
  const MonoTime t0{};
  auto pkt = [](std::uint16_t s) { return rtp(s, 900, 120 + s % 7); };
  struct Case {
    const char* what;
    std::vector<std::uint16_t> arrive;   // in order
    std::vector<std::uint16_t> rebuild;  // rebuilt from XOR parity after the first two arrived
    std::vector<std::uint16_t> asked;    // every number asked for
    std::vector<std::uint16_t> missing_after;
    std::uint32_t wire_lost;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"in order", {10, 11, 12, 13, 14}, {}, {}, {}, 0, 5},
      {"a gap", {100, 101, 104}, {}, {102, 103}, {102, 103}, 2, 5},
      {"a late packet changes nothing", {100, 101, 104, 103}, {}, {102, 103}, {102}, 2, 5},
      {"a jump counts one step", {100, 101, 400}, {}, {}, {}, 0, 3},
      {"rebuilt before its gap showed", {10, 11, 14}, {12}, {13}, {13}, 2, 5},
      {"the whole gap rebuilt", {10, 11, 13}, {12}, {}, {}, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RepairState r;
    std::vector<std::uint16_t> asked;
    for (std::size_t i = 0; i < c.arrive.size(); ++i) {
      const std::uint16_t seq = c.arrive[i];
      r.on_video(seq, pkt(seq));
      auto out = LossTracker::on_video_seq(r, seq, true, t0);
      if (out.kind == Kind::Ask) {
        EXPECT_FALSE(out.ask.empty());
        asked.insert(asked.end(), out.ask.begin(), out.ask.end());
      }
      if (i == 1) {
        for (std::uint16_t lost : c.rebuild) {
          // The XOR group runs from the first packet to the rebuilt one.
          std::vector<Bytes> group;
          for (std::uint16_t g = c.arrive[0]; g <= lost; ++g) group.push_back(pkt(g));
          auto rebuilt = xor_repair(r, xor_body(c.arrive[0], group));
          ASSERT_TRUE(rebuilt);
          ASSERT_EQ(rebuilt->seq, lost);
          LossTracker::on_repaired(r, lost);
        }
      }
    }
    EXPECT_EQ(asked, c.asked);
    std::vector<std::uint16_t> missing;
    for (const auto& [seq, m] : r.missing) missing.push_back(seq);
    EXPECT_EQ(missing, c.missing_after);
    EXPECT_EQ(r.missing_now, c.missing_after.size());
    EXPECT_EQ(r.nack_sent, c.asked.size());
    EXPECT_EQ(r.wire_lost, c.wire_lost);
    EXPECT_EQ(r.expected, c.expected);
    EXPECT_FLOAT_EQ(wire_loss(r), static_cast<float>(c.wire_lost) / static_cast<float>(c.expected));
  }
  EXPECT_EQ(wire_loss(RepairState{}), 0.0f);
}

TEST(LossTracker, ARepairedPacketLeavesTheMissingSetAndCounts) {
  RepairState r;
  LossTracker::on_video_seq(r, 10, false, MonoTime{});
  LossTracker::on_video_seq(r, 13, false, MonoTime{});
  ASSERT_EQ(r.missing_now, 2u);
  LossTracker::on_repaired(r, 12);
  LossTracker::on_repaired(r, 400);  // rebuilt before its gap was seen
  EXPECT_EQ(r.missing.size(), 1u);
  EXPECT_EQ(r.missing_now, 1u);
  EXPECT_EQ(r.fec_ok, 2u);
  EXPECT_EQ(r.last_seq, 13);
}

TEST(DelayBudget, NackAndExpiryFromTheSmoothedRoundTrip) {
  struct Case {
    float srtt, nack, expire;
  };
  for (const auto& c : {Case{0, 40, 300}, Case{100, 140, 310}, Case{400, 500, 500}, Case{10, 40, 75}}) {
    const auto b = delay_budget(c.srtt);
    EXPECT_FLOAT_EQ(b.nack_ms, c.nack) << c.srtt;
    EXPECT_FLOAT_EQ(b.expire_ms, c.expire) << c.srtt;
  }
}

TEST(ViewerLines, Formats) {
  EXPECT_EQ(rtt_line(12.34), "rtt 12.3\n");
  EXPECT_EQ(cursor_line(0.5f, 0.25f), "cursor 0.50000 0.25000\n");
  core::service::wire::CursorShape shape{32, 32, 1, 1, Bytes{0x89, 'P', 'N', 'G'}, 2.0f};
  EXPECT_EQ(cursorimg_line(shape), "cursorimg 32 32 1 1 iVBORw==\n");
  EXPECT_EQ(cursorhide_line(), "cursorhide\n");
  EXPECT_EQ(hold_line(), "hold 300\n");
  EXPECT_EQ(whole_micros(95.0f), 95000u);
  EXPECT_EQ(whole_micros(-3.0f), 0u);
  EXPECT_EQ(whole_micros(1e9f), 4294967295u);
  EXPECT_EQ(whole_micros(0.0009f), 0u);
}

TEST(ViewerLines, TheFirstSampleAlwaysSetsTheBudgetThenOnlyARealMove) {
  RecordingInput input;
  float last = 0;
  tell_round_trip(&input, 10.0, 10.0f, last);
  ASSERT_EQ(input.writes().size(), 1u);
  EXPECT_EQ(input.writes()[0], "rtt 10.0\nmaxdelay 95000\n");  // one write: one lock
  EXPECT_FLOAT_EQ(last, 95.0f);
  // 95 → 104 ms is within 15 % + 5 ms: "rtt" alone.
  tell_round_trip(&input, 12.0, 14.0f, last);
  EXPECT_EQ(input.writes().back(), "rtt 12.0\n");
  EXPECT_FLOAT_EQ(last, 95.0f);
  // Without a viewer program nothing is written, but the budget still follows.
  tell_round_trip(nullptr, 100.0, 100.0f, last);
  EXPECT_FLOAT_EQ(last, 330.0f);
  EXPECT_EQ(input.writes().size(), 2u);
}

class MediaPath : public ::testing::Test {
 protected:
  asio::io_context ctx;
  core::runtime::ManualClock clock;
  FakeHost host;
  core::adapt::RateController rate = controller();
  RecordingInput renderer;
  ViewerPort viewer;
  MediaForwarder fwd;
  MediaEnv env;
  MonoTime last_keyframe{};

  void SetUp() override {
    ASSERT_NE(viewer.port, 0) << "no UDP socket on 127.0.0.1";
    fwd = make_forwarder(bind_forward_socket(ctx.get_executor()), viewer.port, viewer.port);
    ASSERT_TRUE(fwd.socket);
    env = MediaEnv{&clock, clock.now(), true, &rate, &host};
    last_keyframe = clock.now();
  }
  void deliver(std::uint8_t kind, const Bytes& body) {
    const Bytes payload = media(kind, body);
    run_now(ctx, [&]() -> asio::awaitable<void> { co_await handle_media(fwd, env, payload); });
  }
  void check(float srtt) {
    run_now(ctx, [&]() -> asio::awaitable<void> { co_await loss_check(fwd, env, srtt, last_keyframe, &renderer); });
  }
};

TEST_F(MediaPath, XorParityRebuildsTheOneLostPacketOfItsGroup) {
  std::vector<Bytes> group;
  for (std::uint16_t s = 10; s < 14; ++s) group.push_back(rtp(s, 900, 150 + s));
  for (std::uint16_t s : {10, 11, 13}) deliver(1, group[s - 10]);
  EXPECT_EQ(fwd.repair.missing.count(12), 1u);
  EXPECT_EQ(viewer.drain().size(), 3u);
  deliver(3, xor_body(10, group));
  auto got = viewer.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], group[2]);
  EXPECT_TRUE(fwd.repair.missing.empty());
  EXPECT_EQ(fwd.repair.missing_now, 0u);
  EXPECT_EQ(fwd.repair.fec_ok, 1u);
  EXPECT_FLOAT_EQ(rate.state().fec_share, 0.25f);
  // Bytes of kinds 1 and 3.
  std::uint64_t want = xor_body(10, group).size();
  for (std::uint16_t s : {10, 11, 13}) want += group[s - 10].size();
  EXPECT_EQ(fwd.repair.bytes, want);
}

// Reed-Solomon parity rebuilds the last packet of a frame before the next
// frame shows its gap: that packet is never asked for, given up, held or
// paid for with a key frame.
TEST_F(MediaPath, APacketRebuiltBeforeItsGapShowsIsNeverAskedForOrGivenUp) {
  auto setting = std::make_shared<core::service::media::ParityShareSetting>(200);
  core::service::media::FecEncoder fec(setting);
  std::vector<Bytes> frame;
  std::vector<Bytes> parity;
  for (std::uint16_t s = 20; s < 24; ++s) {
    frame.push_back(rtp(s, 900, 300 + s));
    if (s == 23) frame.back()[1] |= 0x80;  // the frame's last packet
    for (auto& p : fec.push(s, frame.back())) parity.emplace_back(p.begin() + 1, p.end());
  }
  ASSERT_EQ(parity.size(), 1u);
  clock.advance(2s);  // a key frame request would be allowed
  for (std::uint16_t s = 20; s < 23; ++s) deliver(1, frame[s - 20]);  // 23 is lost
  deliver(4, parity[0]);
  auto got = viewer.drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back(), frame[3]);
  deliver(1, rtp(24, 1800));  // the next frame shows the gap
  EXPECT_TRUE(fwd.repair.missing.empty());
  for (int i = 0; i < 30; ++i) {
    clock.advance(20ms);
    check(0);
  }
  EXPECT_TRUE(host.nacks().empty());
  EXPECT_EQ(renderer.count_of("hold 300\n"), 0u);
  EXPECT_EQ(fwd.repair.missing_now, 0u);
  EXPECT_EQ(fwd.repair.nack_sent, 0u);
  EXPECT_EQ(fwd.repair.fec_ok, 1u);
  EXPECT_EQ(fwd.repair.wire_lost, 1u);  // still lost on the wire
  EXPECT_EQ(fwd.repair.expected, 5u);
}

// Three of a frame's six packets lost with two parity packets: the resend
// of one of them rebuilds the other two at once.
TEST_F(MediaPath, AResentPacketLetsTheParityRebuildTheRestOfItsFrame) {
  auto setting = std::make_shared<core::service::media::ParityShareSetting>(300);
  core::service::media::FecEncoder fec(setting);
  std::vector<Bytes> frame;
  std::vector<Bytes> parity;
  for (std::uint16_t s = 40; s < 46; ++s) {
    frame.push_back(rtp(s, 900, 400 + s));
    if (s == 45) frame.back()[1] |= 0x80;
    for (auto& p : fec.push(s, frame.back())) parity.emplace_back(p.begin() + 1, p.end());
  }
  ASSERT_EQ(parity.size(), 2u);
  for (std::uint16_t s : {40, 44, 45}) deliver(1, frame[s - 40]);  // 41, 42 and 43 lost
  for (const auto& p : parity) deliver(4, p);
  EXPECT_EQ(viewer.drain().size(), 3u);
  EXPECT_EQ(host.nacks(), (std::vector<std::vector<std::uint16_t>>{{41, 42, 43}}));
  deliver(1, frame[2]);  // 42 resent
  const auto got = viewer.drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frame[2]);
  EXPECT_EQ(got[1], frame[1]);
  EXPECT_EQ(got[2], frame[3]);
  EXPECT_TRUE(fwd.repair.missing.empty());
  EXPECT_EQ(fwd.repair.nack_ok, 1u);
  EXPECT_EQ(fwd.repair.fec_ok, 2u);
  EXPECT_EQ(fwd.repair.missing_now, 0u);
}

// 0 in a NACK list is the host's key-frame request: a lost packet 0 is never
// asked for (its neighbours are), and without parity it is given up in time.
TEST_F(MediaPath, ALostPacketZeroIsNeverAskedFor) {
  deliver(1, rtp(65534, 1));
  deliver(1, rtp(2, 1));  // 65535, 0 and 1 lost
  EXPECT_EQ(host.nacks(), (std::vector<std::vector<std::uint16_t>>{{65535, 1}}));
  deliver(1, rtp(4, 1));  // 3 lost: 0 alone would have been sent as a key-frame request
  for (const auto& n : host.nacks()) EXPECT_NE(n, std::vector<std::uint16_t>{0});
  EXPECT_EQ(host.nacks().back(), std::vector<std::uint16_t>{3});
}

TEST_F(MediaPath, XorParityWithTwoPacketsMissingRebuildsNothing) {
  std::vector<Bytes> group;
  for (std::uint16_t s = 10; s < 14; ++s) group.push_back(rtp(s, 900));
  deliver(1, group[0]);
  deliver(1, group[1]);
  viewer.drain();
  deliver(3, xor_body(10, group));
  EXPECT_TRUE(viewer.drain().empty());
  EXPECT_EQ(fwd.repair.fec_ok, 0u);
}

TEST_F(MediaPath, AudioNeverTouchesTheRepairState) {
  deliver(2, rtp(5, 1));
  deliver(2, rtp(9, 1));
  EXPECT_EQ(viewer.drain().size(), 2u);
  EXPECT_EQ(fwd.repair.bytes, 0u);
  EXPECT_EQ(fwd.repair.received, 0u);
  EXPECT_FALSE(fwd.repair.last_seq);
  EXPECT_EQ(fwd.repair.receiver.xor_store().size(), 0u);
}

// Asked at once, again when the NACK delay has passed (at that instant, not
// at the next loss check), a third time when the second's answer is overdue
// or, if waiting for it would leave its answer no time before the expiry,
// as late as leaves that time; given up at the first check after the expiry.
// Without a measured round trip the third comes at the next check.
TEST_F(MediaPath, AskAgainAfterTheNackDelayAndOnceMoreWithinTheExpiryThenGiveUp) {
  struct Case {
    float srtt;
    int step_ms;  // between loss checks
    std::optional<int> again_ms, third_ms;
    int expire_ms;
  };
  const Case cases[] = {
      {0, 10, 40, 50, 300},
      // The answer to the second (240 ms) would come too late: asked at 205.
      {100, 10, 140, 205, 310},
      {400, 10, std::nullopt, std::nullopt, 500},  // given up before the second request
      {20, 10, 44, 64, 100},
      // On the checks alone the second came at 60 ms and an answer to a
      // third (80 ms) after the expiry (94 ms).
      {20, 20, 44, 64, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "srtt " << c.srtt << " step " << c.step_ms);
    host.data.clear();
    fwd.repair = RepairState{};
    deliver(1, rtp(100, 1));
    deliver(1, rtp(102, 1));
    ASSERT_EQ(host.nacks(), (std::vector<std::vector<std::uint16_t>>{{101}}));
    std::vector<int> asked_at;
    std::optional<int> gone_at;
    // The hold loop's two paths: the asks' own instants and the checks.
    for (int ms = 1; ms <= 600 && !gone_at; ++ms) {
      clock.advance(1ms);
      const std::size_t before = host.nacks().size();
      if (const auto due = next_ask(fwd, env, c.srtt); due && *due <= clock.now())
        run_now(ctx, [&]() -> asio::awaitable<void> { co_await ask_due(fwd, env, c.srtt); });
      if (ms % c.step_ms == 0) check(c.srtt);
      for (std::size_t n = before; n < host.nacks().size(); ++n)
        if (host.nacks()[n] == std::vector<std::uint16_t>{101}) asked_at.push_back(ms);
      if (fwd.repair.missing.empty()) gone_at = ms;
    }
    ASSERT_TRUE(gone_at);
    EXPECT_EQ(*gone_at, c.expire_ms);
    std::vector<int> want;
    if (c.again_ms) want.push_back(*c.again_ms);
    if (c.third_ms) want.push_back(*c.third_ms);
    EXPECT_EQ(asked_at, want);
    EXPECT_EQ(fwd.repair.nack_sent, 1u + want.size());
    EXPECT_FALSE(next_ask(fwd, env, c.srtt));
    last_keyframe = clock.now();
  }
}

TEST_F(MediaPath, TwoGiveUpsWithinASecondAskOneKeyFrameAndHoldTwice) {
  log::CaptureSink cap;
  clock.advance(2s);  // more than a second since the last key frame request
  deliver(1, rtp(1, 1));
  deliver(1, rtp(3, 1));  // 2 missing from now
  clock.advance(100ms);
  deliver(1, rtp(5, 1));  // 4 missing from now
  clock.advance(200ms);
  check(0);  // 2 given up
  EXPECT_EQ(renderer.count_of("hold 300\n"), 1u);
  clock.advance(200ms);
  check(0);  // 4 given up, 200 ms later
  std::size_t key_frames = 0;
  for (const auto& n : host.nacks()) key_frames += n == std::vector<std::uint16_t>{0};
  EXPECT_EQ(key_frames, 1u);
  EXPECT_EQ(renderer.count_of("hold 300\n"), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, kUnrepairedLoss, {{"expired", "1"}}));
}

TEST_F(MediaPath, WithoutRetransmissionNoNackOfAnyKind) {
  env.nack = false;
  clock.advance(2s);
  deliver(1, rtp(1, 1));
  deliver(1, rtp(4, 1));
  for (int i = 0; i < 20; ++i) {
    clock.advance(20ms);
    check(0);
  }
  EXPECT_TRUE(host.data.empty());
  EXPECT_EQ(fwd.repair.nack_sent, 0u);
  EXPECT_TRUE(fwd.repair.missing.empty());
  EXPECT_EQ(renderer.count_of("hold 300\n"), 1u);
}

TEST_F(MediaPath, AJumpResetsTheDelayDetectorAndTheCaches) {
  for (std::uint16_t s = 0; s < 30; ++s) {
    clock.advance(16ms);
    deliver(1, rtp(s, 1500u * s));
  }
  EXPECT_NE(rate.state().delay, core::adapt::DelayDetector{});
  EXPECT_TRUE(fwd.last_frame);
  deliver(1, rtp(5000, 1));
  EXPECT_EQ(rate.state().delay, core::adapt::DelayDetector{});
  EXPECT_FALSE(fwd.last_frame);
  // The caches are emptied, the jumping packet (stored first) with them.
  EXPECT_EQ(fwd.repair.receiver.xor_store().size(), 0u);
}

TEST(MediaForwarding, WithoutASocketNothingIsForwardedAndOneWarning) {
  asio::io_context ctx;
  core::runtime::ManualClock clock;
  log::CaptureSink cap;
  MediaForwarder fwd = make_forwarder(std::nullopt, 9, 9);
  MediaEnv env{&clock, clock.now(), false, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    const Bytes payload = media(1, rtp(static_cast<std::uint16_t>(i), 1));
    run_now(ctx, [&]() -> asio::awaitable<void> { co_await handle_media(fwd, env, payload); });
  }
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, kNoForwardSocket), 1u);
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, kFirstForwarded), 0u);
  EXPECT_EQ(fwd.repair.received, 3u);  // still tracked
}

}  // namespace
}  // namespace kestrune::app::play::hold

namespace kestrune::app::play::hold {
namespace {

TEST(PingJitter, SeedFromTheWallClockAndTheXorshiftStep) {
  using std::chrono::system_clock;
  EXPECT_EQ(ping_seed(system_clock::time_point{} - std::chrono::seconds(1)), 2654435769u);
  EXPECT_EQ(ping_seed(system_clock::time_point{} + std::chrono::milliseconds(1500)), 500000001u);
  EXPECT_EQ(ping_seed(system_clock::time_point{} + std::chrono::seconds(7)), 1u);
  EXPECT_EQ(xorshift32(1), 270369u);
  // An odd seed never reaches the generator's stuck state 0.
  std::uint32_t x = ping_seed(system_clock::time_point{} + std::chrono::nanoseconds(123456788));
  for (int i = 0; i < 100000; ++i) ASSERT_NE(x = xorshift32(x), 0u);
}

TEST(QueueToHost, PutsTheMessageOnTheSessionsQueueOrDropsIt) {
  auto [tx, rx] = core::runtime::make_channel<core::service::wire::DataMsg>(1);
  DataQueueLookup sessions = [&, sender = tx](std::uint64_t id) -> std::optional<core::runtime::Sender<core::service::wire::DataMsg>> {
    if (id == 3) return sender;
    return std::nullopt;
  };
  queue_to_host(sessions, 3, core::service::wire::DataMsg{core::service::wire::Chat{"a"}});
  queue_to_host(sessions, 3, core::service::wire::DataMsg{core::service::wire::Chat{"full"}});  // dropped
  queue_to_host(sessions, 4, core::service::wire::DataMsg{core::service::wire::Chat{"gone"}});  // no such session
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_receive(), core::service::wire::DataMsg{core::service::wire::Chat{"a"}});
}

}  // namespace
}  // namespace kestrune::app::play::hold

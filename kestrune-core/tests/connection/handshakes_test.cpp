// The handshake budget: the token buckets and the bounded queue on their
// own, then floods of Hellos against one node on loopback while a live
// session's data keeps arriving.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/support/connect_support.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/rate_limit.hpp"
#include "kestrune-proto/encode.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using namespace std::chrono_literals;


const SocketAddress kCallerA = SocketAddress::v4({10, 0, 0, 1}, 0);
const SocketAddress kCallerB = SocketAddress::v4({10, 0, 0, 2}, 0);

TEST(CallerGroup, IPv4ByAddressIPv6ByItsSlash64) {
  EXPECT_EQ(caller_group(SocketAddress::v4({10, 1, 2, 3}, 555)), SocketAddress::v4({10, 1, 2, 3}, 0));
  EXPECT_EQ(caller_group(*SocketAddress::parse("[::ffff:10.1.2.3]:9")), SocketAddress::v4({10, 1, 2, 3}, 0));
  const auto a = caller_group(*SocketAddress::parse("[2001:db8:1:2:aaaa::1]:7"));
  const auto b = caller_group(*SocketAddress::parse("[2001:db8:1:2:ffff:1:2:3]:8"));
  const auto other = caller_group(*SocketAddress::parse("[2001:db8:1:3::1]:7"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  EXPECT_EQ(a, *SocketAddress::parse("[2001:db8:1:2::]:0"));
}

TEST(TokenBuckets, ACallerGetsItsBurstThenItsRateAndOthersKeepTheirs) {
  TokenBuckets buckets(TokenRate{.per_second = 8, .burst = 16}, TokenRate{.per_second = 1000, .burst = 1000});
  const platform::MonoTime t0{100s};
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(buckets.take(kCallerA, t0)) << i;
  EXPECT_FALSE(buckets.take(kCallerA, t0));
  EXPECT_TRUE(buckets.take(kCallerB, t0));  // a bucket of its own
  // 8 a second: one token every 125 ms.
  EXPECT_FALSE(buckets.take(kCallerA, t0 + 100ms));
  EXPECT_TRUE(buckets.take(kCallerA, t0 + 125ms));
  EXPECT_FALSE(buckets.take(kCallerA, t0 + 125ms));
  int later = 0;
  while (buckets.take(kCallerA, t0 + 10s)) ++later;
  EXPECT_EQ(later, 16);  // never more than the burst
}

TEST(TokenBuckets, TheTotalBoundsEveryCallerTogether) {
  TokenBuckets buckets(TokenRate{.per_second = 8, .burst = 16}, TokenRate{.per_second = 10, .burst = 20});
  const platform::MonoTime t0{100s};
  int taken = 0;
  for (std::uint8_t i = 0; i < 100; ++i) taken += buckets.take(SocketAddress::v4({10, 0, 1, i}, 0), t0) ? 1 : 0;
  EXPECT_EQ(taken, 20);
  EXPECT_FALSE(buckets.take(kCallerA, t0));
  EXPECT_TRUE(buckets.take(kCallerA, t0 + 100ms));  // one of the total's refill
  EXPECT_FALSE(buckets.take(kCallerA, t0 + 100ms));
}

// Spoofed sources: with the total spent no bucket is made, and the buckets
// kept never pass their bound.
TEST(TokenBuckets, AFloodFromEverNewAddressesKeepsFewBuckets) {
  TokenBuckets buckets(kHelloRatePerCaller, kHelloRateTotal);
  platform::MonoTime now{100s};
  std::size_t taken = 0;
  for (std::uint32_t i = 0; i < 200000; ++i) {
    if (i % 1000 == 0) now += 1s;
    const SocketAddress source =
        SocketAddress::v4({10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}, 0);
    taken += buckets.take(source, now) ? 1 : 0;
    ASSERT_LE(buckets.tracked(), kTrackedCallers);
  }
  // 200 seconds of 128 a second, and the first burst.
  EXPECT_LE(taken, std::size_t(200 * kHelloRateTotal.per_second + kHelloRateTotal.burst));
}

TEST(HandshakeQueue, BoundedWithAFewServers) {
  HandshakeQueue queue(TokenRate{.per_second = 0, .burst = 100}, TokenRate{.per_second = 0, .burst = 100},
                       /*capacity=*/3, /*servers=*/2);
  const platform::MonoTime t0{1s};
  const Bytes d{1, 2, 3};
  using Offered = HandshakeQueue::Offered;
  EXPECT_EQ(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::QueuedServe);
  EXPECT_EQ(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::QueuedServe);
  EXPECT_EQ(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::Queued);  // two serve already
  EXPECT_EQ(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::Full);
  EXPECT_EQ(queue.pending(), 3u);
  auto first = queue.take_or_retire();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->datagram, d);
  EXPECT_EQ(first->from, kCallerA);
  ASSERT_TRUE(queue.take_or_retire());
  ASSERT_TRUE(queue.take_or_retire());
  EXPECT_FALSE(queue.take_or_retire());  // one server retires
  EXPECT_EQ(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::QueuedServe);
  const auto counts = queue.counts();
  EXPECT_EQ(counts.queued, 4u);
  EXPECT_EQ(counts.overflow, 1u);
  EXPECT_EQ(counts.served, 3u);
  EXPECT_EQ(counts.over_budget, 0u);
}

TEST(HandshakeQueue, CallersThroughTheRelayHaveABudgetOfTheirOwn) {
  HandshakeQueue queue(TokenRate{.per_second = 0, .burst = 100}, TokenRate{.per_second = 0, .burst = 5});
  const platform::MonoTime t0{1s};
  const Bytes d{1};
  using Offered = HandshakeQueue::Offered;
  for (std::uint8_t i = 0; i < 5; ++i) {
    const auto caller = SocketAddress::v4({10, 0, 3, i}, 0);
    EXPECT_NE(queue.offer(HelloPath::Relayed, caller, d, kCallerB, t0), Offered::OverBudget);
  }
  EXPECT_EQ(queue.offer(HelloPath::Relayed, kCallerA, d, kCallerB, t0), Offered::OverBudget);
  EXPECT_NE(queue.offer(HelloPath::Direct, kCallerA, d, kCallerA, t0), Offered::OverBudget);
}

// ---- floods against a node on loopback ----

constexpr std::uint64_t kLive = 77;

class HelloFloods : public ::testing::Test, protected ManualRuntime {
 protected:
  SessionKeys keys;
  FakeSocket relay;
  FakeSocket peer;
  FakeSocket attacker;
  log::CaptureSink logs;
  std::shared_ptr<Node> node;
  std::optional<Session> live;
  crypto::SessionCipherRef sealer;
  std::uint64_t next_seq = 0;

  void SetUp() override {
    auto bound = Node::bind("flood-test", {}, SocketAddress::loopback_v4(0), relay.addr(), identity_of(9),
                            NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &clock});
    ASSERT_TRUE(bound);
    node = bound.value();
    live.emplace(install(rt, *node, kLive, session_to(peer.addr(), keys.cipher(crypto::Role::Responder, base))));
    sealer = keys.cipher(crypto::Role::Initiator, base);
  }
  HandshakeCounts counts() const { return core_of(*node).handshakes.counts(); }
  // Hello datagrams the receive loop has taken (queued or dropped).
  std::uint64_t taken() const {
    const auto c = counts();
    return c.queued + c.over_budget + c.overflow;
  }
  // Data from the live session's peer, each payload its number; all of
  // them must come out of the session, in order.
  void data_gets_through(int n) {
    const std::uint64_t first = next_seq;
    for (int i = 0; i < n; ++i) {
      const std::string p = "payload " + std::to_string(next_seq);
      peer.send(node->local_addr(), data_datagram(kLive, next_seq++, *sealer, text(p)));
    }
    for (std::uint64_t seq = first; seq < next_seq; ++seq) {
      auto got = recv_within(rt, *live);
      ASSERT_TRUE(got) << seq;
      EXPECT_EQ(*got, text("payload " + std::to_string(seq)));
    }
  }
};

// While every handshake waits (the node's state lock is held, as a long
// admission would hold it), the receive loop still takes every Hello and the
// live session's data still arrives; only the budget of Hellos is queued.
TEST_F(HelloFloods, DataNeverWaitsBehindHandshakes) {
  auto held = run(rt, lock_state(core_of(*node)));
  constexpr int kHellos = 300;
  for (int i = 0; i < kHellos; ++i) attacker.send(node->local_addr(), make_hello(1000 + i, 4, std::nullopt).datagram);
  data_gets_through(50);  // sent after the Hellos, on the same socket
  EXPECT_EQ(taken(), std::uint64_t(kHellos));
  const auto c = counts();
  EXPECT_EQ(c.queued, std::uint64_t(kHelloRatePerCaller.burst));
  EXPECT_EQ(c.over_budget, kHellos - std::uint64_t(kHelloRatePerCaller.burst));
  EXPECT_EQ(c.overflow, 0u);
  held.unlock();  // the handshakes go on
  EXPECT_TRUE(eventually([&] { return counts().finished == c.queued; }));
  EXPECT_TRUE(attacker.receive());  // admitted ones are answered
}

// Hellos whose key work fails (an IK message for a key that is not ours)
// from one address and from two hundred: beyond the budget none costs key
// work, and the live session's data interleaved with them all arrives.
TEST_F(HelloFloods, BadHellosBeyondTheBudgetCostNoKeyWork) {
  const auto bad = [](std::uint64_t session) {
    return make_hello(session, 4, noise::kPatternIK, public_of(77)).datagram;
  };
  std::uint64_t sent = 0;
  std::uint64_t session = 5000;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i, ++sent) attacker.send(node->local_addr(), bad(session++));
    ASSERT_TRUE(eventually([&] { return taken() == sent; })) << taken();
    data_gets_through(10);
  }
  std::vector<std::unique_ptr<FakeSocket>> others;
  for (int i = 0; i < 200; ++i) {
    const std::string ip = "127.0.1." + std::to_string(i + 1);
    others.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    for (int k = 0; k < 2; ++k, ++sent) others.back()->send(node->local_addr(), bad(session++));
    if (i % 20 == 19) {
      ASSERT_TRUE(eventually([&] { return taken() == sent; })) << taken();
      data_gets_through(5);
    }
  }
  ASSERT_TRUE(eventually([&] { return taken() == sent; }));
  // The clock stood still: the total's burst passed the buckets (the first
  // caller's among it), all the rest was over budget.
  EXPECT_EQ(counts().queued + counts().overflow, std::uint64_t(kHelloRateTotal.burst));
  EXPECT_EQ(counts().over_budget, sent - std::uint64_t(kHelloRateTotal.burst));
  EXPECT_TRUE(eventually([&] { return counts().finished == counts().queued; }));

  // A second later the first caller has its rate again, no more.
  clock.advance(1s);
  const std::uint64_t before = counts().queued + counts().overflow;
  for (int i = 0; i < 100; ++i, ++sent) attacker.send(node->local_addr(), bad(session++));
  ASSERT_TRUE(eventually([&] { return taken() == sent; }));
  EXPECT_EQ(counts().queued + counts().overflow - before, std::uint64_t(kHelloRatePerCaller.per_second));
  data_gets_through(10);
}

// Stray HelloAcks (answers to connects we never made) each log a warning:
// fifty thousand of them write at most a burst of lines a second and the
// summaries, not a line each.
TEST_F(HelloFloods, StrayHelloAcksWriteAFewLinesASecond) {
  proto::Salt salt{};
  const auto start = std::chrono::steady_clock::now();
  constexpr int kAcks = 50000;
  for (int i = 0; i < kAcks; ++i) {
    const auto ack = proto::encode_hello_ack(900000 + i, public_of(4), salt);
    attacker.send(node->local_addr(), ack);
    if (i % 1000 == 999) data_gets_through(1);  // the node keeps up: no datagram is lost on the way
  }
  data_gets_through(1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const std::size_t windows = static_cast<std::size_t>(seconds) + 1;
  const std::size_t lines = logs.count(log::Level::Warn, kHandlersLogTarget, kHelloAckUnknownLog);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, kWarnBurst * windows);
  EXPECT_LE(logs.count(log::Level::Warn, kHandlersLogTarget, log::kSuppressedLog), windows);
  // A line is about a hundred bytes; one for each HelloAck would be megabytes.
  EXPECT_LT(logs.dump().size(), (kWarnBurst + 1) * windows * 200) << seconds << " s";
}

}  // namespace
}  // namespace kestrune::core::connection

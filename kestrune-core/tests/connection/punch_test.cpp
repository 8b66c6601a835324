// Punch bursts on the manual clock: datagram counts, order and spacing seen
// by a recording sender and by loopback receivers, signed tags that the peer
// verifies, and the end of a task whose node (or socket) is gone.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/connection/punch.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One datagram as sent. The bytes are an owned copy, because the view given to the sender need not
// outlive the call.
struct Sent {
  platform::MonoTime at;
  SocketAddress to;
  Bytes bytes;
};

// Written from the runtime's threads and read from the test's, hence the lock around the list.
class Recorder {
 public:
  explicit Recorder(runtime::Clock& clock) : clock_(&clock) {}
  void add(const SocketAddress& to, ByteView b) {
    std::lock_guard lock(mu_);
    sent_.push_back({clock_->now(), to, Bytes(b.begin(), b.end())});
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Goes through sent() and so copies the list under the lock. Taking the lock here as well would
  // deadlock, as std::mutex cannot be locked twice by one thread.
  std::size_t count() const { return sent().size(); }

 private:
  runtime::Clock* clock_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A pass's sender that records what it would send.
PunchSend recording(std::shared_ptr<Recorder> r) {
  // The recorder is held by shared pointer, so it lives as long as any copy of the sender. The
  // coroutine reads r from the lambda object, so the sender itself must outlive the awaitable it
  // returned.
  return [r](std::span<const SocketAddress> to, ByteView bytes) -> asio::awaitable<bool> {
    // One entry per address, in the order given: a pass to three addresses leaves three entries
    // with the same time and bytes.
    for (const auto& addr : to) r->add(addr, bytes);
    co_return true;
  };
}

// Base for the punch tests; rt and clock come from ManualRuntime. Time moves only when a test
// advances the clock, so a task's pauses can be measured exactly.
class PunchTasks : public ::testing::Test, protected ManualRuntime {
 protected:
  // Runs the task, moving the clock one interval whenever it sleeps, until it ends.
  void drive(PunchSend send, PunchPlan plan) {
    std::atomic<bool> done{false};
    runtime::spawn(runtime::executor(rt), [&, send, plan]() -> asio::awaitable<void> {
      co_await run_punches(send, clock, plan);
      done = true;
    });
    while (!done) {
      // The clock may move only once the task is asleep on its timer. Moved earlier, the advance
      // would be counted before the pause began, and the next pass would be recorded later than
      // its multiple of the interval.
      ASSERT_TRUE(eventually([&] { return done || clock.pending_timers() == 1; }));
      // The wait above also ends when the task is done, and then there is no pause left to step
      // over.
      if (!done) clock.advance(plan.interval);
    }
  }

  // Both roles' ciphers come from this one set of keys, so what one side signs the other can
  // verify.
  SessionKeys keys;
};

TEST_F(PunchTasks, FourPassesToTargetThenExtrasEveryInterval) {
  const auto target = SocketAddress::v4({203, 0, 113, 9}, 4000);
  const auto lan = SocketAddress::v4({192, 168, 1, 5}, 9);
  const auto mapped = SocketAddress::v4({203, 0, 113, 9}, 5000);
  // The extras passed in, whether the burst is signed, and the addresses expected in each pass, in
  // order.
  struct Case {
    std::array<std::optional<SocketAddress>, 2> extra;
    bool signed_punch;
    std::vector<SocketAddress> per_pass;
  };
  const std::vector<Case> cases = {
      {{}, false, {target}},
      {{lan, std::nullopt}, true, {target, lan}},
      {{std::nullopt, mapped}, false, {target, mapped}},
      {{lan, mapped}, true, {target, lan, mapped}},
  };
  const auto sender = keys.cipher(crypto::Role::Responder, clock);
  const auto receiver = keys.cipher(crypto::Role::Initiator, clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_pass.size());
    auto rec = std::make_shared<Recorder>(clock);
    const auto start = clock.now();
    drive(recording(rec),
          PunchPlan{.session = 77, .target = target, .extra = c.extra,
                    .cipher = c.signed_punch ? sender : nullptr, .interval = kPunchInterval});
    const auto sent = rec->sent();
    // With target, lan and mapped this is 4 passes of 3, so 12 datagrams.
    ASSERT_EQ(sent.size(), kPunchPasses * c.per_pass.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Entries lie pass after pass, so division gives the pass and the remainder the address.
      // With three per pass, entry 7 is pass 2 and address 1, the lan one.
      const auto seq = static_cast<std::uint32_t>(i / c.per_pass.size());
      EXPECT_EQ(sent[i].to, c.per_pass[i % c.per_pass.size()]);
      EXPECT_EQ(sent[i].at - start, seq * kPunchInterval);
      // An unsigned punch is 16 bytes; a signed one has a 16-byte tag after them, which is why the
      // tag is copied from offset 16 below.
      EXPECT_EQ(sent[i].bytes.size(), c.signed_punch ? 32u : 16u);
      EXPECT_EQ(sent[i].bytes, punch_datagram(77, seq, c.signed_punch ? sender : nullptr));
      if (c.signed_punch) {
        crypto::AeadTag tag;
        std::copy(sent[i].bytes.begin() + 16, sent[i].bytes.end(), tag.begin());
        EXPECT_TRUE(crypto::verify_empty(*receiver, crypto::PunchKind::Punch, seq, tag));
        // The tag is bound to its sequence number, so the tag of one pass must not verify as that
        // of the next.
        EXPECT_FALSE(crypto::verify_empty(*receiver, crypto::PunchKind::Punch, seq + 1, tag));
      }
    }
    // Four passes have only three pauses between them.
    EXPECT_EQ(sent.back().at - start, 3 * kPunchInterval);  // about 60 ms in all
  }
}

TEST_F(PunchTasks, EndsAtThePassWhoseUpgradeFails) {
  auto rec = std::make_shared<Recorder>(clock);
  // Counts every call of the sender, including the one that fails; the recorder sees only those
  // that went through.
  auto upgrades = std::make_shared<int>(0);
  const PunchSend record = recording(rec);
  drive(
      [record, upgrades](std::span<const SocketAddress> to, ByteView bytes) -> asio::awaitable<bool> {
        if (++*upgrades > 2) co_return false;  // gone before the third pass
        co_return co_await record(to, bytes);
      },
      PunchPlan{.session = 5, .target = SocketAddress::loopback_v4(1), .extra = {}, .cipher = nullptr,
                .interval = kPunchInterval});
  EXPECT_EQ(rec->count(), 2u);
  // Passes 0 and 1 are recorded and the third call returns false. A count of 3 shows that the task
  // did not try a fourth, and the empty timer list that it did not go back to sleep.
  EXPECT_EQ(*upgrades, 3);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// ---- the node's spawners on loopback ----

class NodePunches : public PunchTasks {
 protected:
  // Port 0 lets the system pick a free port, so nodes of successive rounds do not clash. A failed
  // bind throws, because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::shared_ptr<Node> make_node() {
    auto node = Node::bind("punch-test", {}, SocketAddress::loopback_v4(0), SocketAddress::loopback_v4(9),
                           identity_of(3), NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &clock});
    if (!node) throw std::runtime_error("bind failed: " + node.error().message());
    return node.value();
  }
  // Tries to bind the port, which fails while the node's socket still has it. The probe's own
  // socket closes on return, so asking repeatedly does not occupy the port.
  static bool port_is_free(std::uint16_t port) {
    asio::io_context io;
    udp::socket s(io);
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
  }
  // The datagrams of one pass have arrived (loopback delivers at send time).
  static std::vector<Bytes> take(FakeSocket& s, std::size_t n) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto d = s.receive(2s);
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }
};

TEST_F(NodePunches, BurstReachesTargetLanAndMappedFourTimesEach) {
  for (const bool signed_punch : {false, true}) {
    SCOPED_TRACE(signed_punch);
    auto node = make_node();
    FakeSocket target, lan, mapped;
    CandidateSet c;
    c.lan = lan.addr();
    c.mapped = mapped.addr();
    c.signed_punch = signed_punch;
    const auto cipher = keys.cipher(crypto::Role::Responder, clock);
    // The cipher is handed over in both rounds; the candidate set's signed_punch alone decides
    // whether it is used. That is why the unsigned round expects a datagram built with no cipher.
    start_punch_tasks(core_of(*node), 9, target.addr(), c, cipher);
    for (std::uint32_t seq = 0; seq < kPunchPasses; ++seq) {
      const auto want = punch_datagram(9, seq, signed_punch ? cipher : nullptr);
      for (FakeSocket* s : {&target, &lan, &mapped}) {
        const auto got = take(*s, 1);
        ASSERT_EQ(got.size(), 1u) << "pass " << seq;
        EXPECT_EQ(got[0], want);
        EXPECT_EQ(s->last_from_port(), node->local_addr().port);  // from the node's own port
      }
      // Nothing more until the clock moves on.
      if (seq + 1 < kPunchPasses) {
        // The task must be asleep before the clock moves: a timer set after the advance would run
        // from the new time and wait for an advance that never comes.
        ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));
        EXPECT_TRUE(target.nothing_pending());
        clock.advance(kPunchInterval);
      }
    }
    EXPECT_FALSE(target.receive(100ms));
  }
}

TEST_F(NodePunches, Ipv6BurstSendsTwicePerPassOnlyWhenAskedForDefaultHops) {
  for (const bool default_hops : {false, true}) {
    SCOPED_TRACE(default_hops);
    auto node = make_node();
    if (!has_socket6(core_of(*node))) GTEST_SKIP() << "no IPv6 on this host";
    const auto hops_before = unicast_hops_v6(core_of(*node));
    FakeSocket peer(true);
    const auto cipher = keys.cipher(crypto::Role::Initiator, clock);
    start_v6_punch(core_of(*node), 11, peer.addr(), cipher, default_hops);
    // With default hops asked for, each pass sends two datagrams with the same bytes, so over four
    // passes the peer gets 8 instead of 4.
    const std::size_t per_pass = default_hops ? 2 : 1;
    std::size_t total = 0;
    for (std::uint32_t seq = 0; seq < kPunchPasses; ++seq) {
      const auto got = take(peer, per_pass);
      ASSERT_EQ(got.size(), per_pass);
      for (const auto& d : got) EXPECT_EQ(d, punch_datagram(11, seq, cipher));
      total += got.size();
      if (seq + 1 < kPunchPasses) {
        ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));
        clock.advance(kPunchInterval);
      }
    }
    EXPECT_EQ(total, default_hops ? 8u : 4u);
    EXPECT_FALSE(peer.receive(100ms));
    EXPECT_EQ(unicast_hops_v6(core_of(*node)), hops_before);  // the hop limit of 3 never stays
  }
}

TEST_F(NodePunches, UnsignedAndSignedBurstsEndOnceTheNodeHasLetItsSocketGo) {
  for (const bool signed_punch : {false, true}) {
    SCOPED_TRACE(signed_punch);
    auto node = make_node();
    // Read now, as the node is gone by the time the port is probed.
    const std::uint16_t port = node->local_addr().port;
    std::weak_ptr<Node> weak = node;
    FakeSocket target, lan;
    CandidateSet c;
    c.lan = lan.addr();
    c.signed_punch = signed_punch;
    start_punch_tasks(core_of(*node), 13, target.addr(), c, keys.cipher(crypto::Role::Responder, clock));
    // Pass 0 is taken off both sockets first, so anything that arrives after the node has gone
    // could only be from a later pass.
    ASSERT_EQ(take(target, 1).size(), 1u);  // pass 0
    ASSERT_EQ(take(lan, 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));  // asleep before pass 1
    node.reset();
    ASSERT_TRUE(eventually([&] { return weak.expired(); }));  // the task did not keep the node
    // The receive loop ends and lets the socket go; a sleeping task holds no
    // reference to it, so its port comes free.
    ASSERT_TRUE(eventually([&] { return port_is_free(port); }));
    // Wakes the task for pass 1. It finds no socket to send on, so it ends without a datagram and
    // without a new timer.
    clock.advance(kPunchInterval);
    EXPECT_FALSE(target.receive(100ms));
    EXPECT_FALSE(lan.receive(10ms));
    EXPECT_EQ(clock.pending_timers(), 0u);  // ended at pass 1 without another pause
  }
}

TEST_F(NodePunches, Ipv6BurstEndsWhenTheNodeGoes) {
  auto node = make_node();
  if (!has_socket6(core_of(*node))) GTEST_SKIP() << "no IPv6 on this host";
  const auto hops_before = unicast_hops_v6(core_of(*node));
  FakeSocket peer(true);
  std::weak_ptr<Node> weak = node;
  start_v6_punch(core_of(*node), 12, peer.addr(), keys.cipher(crypto::Role::Initiator, clock), true);
  // Default hops are on, so pass 0 alone brings two datagrams; both must be taken for the silence
  // checked at the end to mean anything.
  ASSERT_EQ(take(peer, 2).size(), 2u);
  EXPECT_EQ(unicast_hops_v6(core_of(*node)), hops_before);  // the hop limit of 3 was temporary
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));
  node.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));  // the task did not keep it
  // Without this advance the task would simply sleep on, and the silence below would prove nothing
  // about the missing node.
  clock.advance(kPunchInterval);
  EXPECT_FALSE(peer.receive(200ms));
}

}  // namespace
}  // namespace kestrune::core::connection

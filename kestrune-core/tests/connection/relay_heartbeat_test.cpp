// The keepalive task on the manual clock: at once after start, then every
// 10 s, one task however often it is started, nothing while unregistered,
// and gone with the node.

#include <gtest/gtest.h>

#include "connection/support/relay_support.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;

class RelayHeartbeat : public FakeRelayTest {
 protected:
  void SetUp() override { node = make_node(fake.addr()); }

  // The next keepalive the relay socket receives.
  std::optional<proto::Keepalive> keepalive(std::chrono::milliseconds within = kWaitLimit) {
    const auto request = decode_request(fake.receive(within));
    if (!request) return std::nullopt;
    if (const auto* k = std::get_if<proto::Keepalive>(&*request)) return *k;
    ADD_FAILURE() << "not a keepalive: variant " << request->index();
    return std::nullopt;
  }
  // The task is asleep until its next tick: what its last tick sent is in
  // the relay socket already (loopback delivers at send time).
  void wait_for_sleep() {
    ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  }
  bool no_keepalive() { return fake.nothing_pending(); }
};

TEST_F(RelayHeartbeat, FirstKeepaliveAtOnceThenEveryTenSecondsFromOneTask) {
  proto::RelayToken token;
  token.fill(0x5a);
  registered(77, token);
  node->start_heartbeat();
  node->start_heartbeat();
  auto first = keepalive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 77u);
  EXPECT_EQ(first->token, token);
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());

  node->start_heartbeat();  // still running: no second task
  clock.advance(9999ms);
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());
  clock.advance(1ms);
  EXPECT_TRUE(keepalive());
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());  // one task, one keepalive per tick

  clock.advance(10s);
  EXPECT_TRUE(keepalive());
}

TEST_F(RelayHeartbeat, MissedTicksComeAtOnce) {
  proto::RelayToken token;
  token.fill(1);
  registered(5, token);
  node->start_heartbeat();
  ASSERT_TRUE(keepalive());
  wait_for_sleep();
  clock.advance(30s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keepalive()) << i;
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());
}

TEST_F(RelayHeartbeat, TicksWithoutSendingWhileNotRegistered) {
  node->start_heartbeat();
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());
  clock.advance(10s);
  wait_for_sleep();
  EXPECT_TRUE(no_keepalive());

  proto::RelayToken token;
  token.fill(2);
  registered(9, token);
  clock.advance(10s);
  const auto k = keepalive();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->id, 9u);
}

TEST_F(RelayHeartbeat, EndsWithTheNode) {
  proto::RelayToken token;
  token.fill(3);
  registered(6, token);
  node->start_heartbeat();
  ASSERT_TRUE(keepalive());
  wait_for_sleep();
  std::weak_ptr<Node> weak = node;
  barrier.reset();
  node.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired() && clock.pending_timers() == 0; }));
  clock.advance(10s);
  EXPECT_FALSE(keepalive(20ms));
}

// Against the stand-in: it accepts the keepalives, and a registration it
// forgot comes back by itself.
class RelayHeartbeatStandin : public RelayNodeTest {};

TEST_F(RelayHeartbeatStandin, KeepalivesHoldTheRegistrationAndNotRegisteredRegistersAgain) {
  standin::Script script;
  script.faults.forget_on_keepalive = 1;
  start_relay(script);
  auto node = make_node(relay_addr());
  auto outcome = register_node(*node);
  ASSERT_TRUE(outcome);
  node->start_heartbeat();
  // The first keepalive finds the registration forgotten: NotRegistered, and
  // the node sends a Register of its own.
  ASSERT_TRUE(relay->wait_until([](const standin::Counters& c) { return c.registers == 2 && c.registered == 2; },
                                kWaitLimit));
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_FALSE(regs[1].auth);
  // On a loaded machine the heartbeat may arm its 10 s timer only after the
  // clock moved, so keep moving it until a keepalive arrives.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= 1; }));
  bool kept = false;
  for (int i = 0; i < 20 && !kept; ++i) {
    clock.advance(10s);
    kept = relay->wait_until([](const standin::Counters& c) { return c.keepalives >= 1; },
                             std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(relay_id(*node), outcome.value());
  EXPECT_GE(relay->device(outcome.value())->keepalives.size(), 1u);
}

TEST_F(RelayHeartbeatStandin, ANewIdFromTheRelayIsSignalled) {
  standin::Script script;
  script.faults.forget_on_keepalive = 1;
  script.faults.new_id_on_register = 1;
  start_relay(script);
  auto node = make_node(relay_addr());
  auto outcome = register_node(*node);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(signalled(rt, *node->relay_id_changed(), 50ms));
  node->start_heartbeat();
  EXPECT_TRUE(signalled(rt, *node->relay_id_changed(), kWaitLimit));
  const auto now = relay_id(*node);
  ASSERT_TRUE(now);
  EXPECT_NE(*now, outcome.value());
}

}  // namespace
}  // namespace kestrune::core::connection

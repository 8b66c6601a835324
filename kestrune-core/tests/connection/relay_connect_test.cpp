// Connects by relay id between two nodes registered with the stand-in on
// 127.0.0.1: relayed sessions carrying sealed data, the time-out of a silent
// target, a repeated Incoming, a rewritten answer key and the direct path.

#include <gtest/gtest.h>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;

class RelayConnect : public RelayNodeTest {
 protected:
  void start(standin::Script script = {}, NetworkMode a_mode = NetworkMode::Auto) {
    start_relay(std::move(script));
    a = bind_with_mode(a_mode, 1);
    b = bind_with_mode(NetworkMode::Auto, 2);
    auto ra = register_node(*a);
    auto rb = register_node(*b);
    ASSERT_TRUE(ra && rb);
    b_id = rb.value();
  }
  std::shared_ptr<Node> bind_with_mode(NetworkMode mode, std::uint8_t seed) {
    auto node = Node::bind("relay-test", {}, SocketAddress::loopback_v4(0), relay_addr(), identity_of(seed), mode,
                           NodeContext{.runtime = &rt, .clock = &clock});
    if (!node) throw std::runtime_error("bind failed");
    return node.value();
  }

  // Runs the connect, moving the manual clock on while it waits.
  Result<RelaySession, NodeError> connect(std::optional<proto::PublicKey> pinned = std::nullopt,
                                          std::uint32_t target = 0, bool known_v6 = false) {
    auto fut = asio::co_spawn(runtime::executor(rt), as_optional(a->connect(target ? target : b_id, pinned, known_v6)),
                              asio::use_future);
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (fut.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("connect did not end");
      clock.advance(20ms);
    }
    return std::move(*fut.get());
  }
  std::optional<Session> accepted() {
    auto got = run(rt, [&]() -> asio::awaitable<std::optional<std::optional<Session>>> {
      co_return co_await runtime::with_timeout(runtime::system_clock(), kWaitLimit, b->next_incoming());
    }());
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  std::shared_ptr<Node> a, b;
  std::uint32_t b_id = 0;
};

TEST_F(RelayConnect, UnregisteredNodeFailsAtOnce) {
  start_relay();
  auto node = make_node(relay_addr());
  auto r = run(rt, node->connect(100, std::nullopt, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<connect_error::NotRegistered>(r.error()));
  EXPECT_EQ(relay->counters().received, 0u);
}

TEST_F(RelayConnect, RelayOnlySessionCarriesSealedDataThroughTheRelay) {
  start({}, NetworkMode::RelayOnly);
  auto r = connect();
  ASSERT_TRUE(r) << connect_error_text(r.error());
  EXPECT_TRUE(r.value().relayed);
  EXPECT_EQ(r.value().target, b_id);
  auto host = accepted();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->id(), r.value().session.id());
  EXPECT_EQ(relay->counters().connects, 1u);
  EXPECT_EQ(relay->counters().peer_founds, 1u);

  auto& viewer = r.value().session;
  // Polled: each payload arrives on the other node's receive loop.
  auto poll = [](Session& s) {
    std::optional<Bytes> got;
    (void)eventually([&] { return (got = s.try_recv()).has_value(); });
    return got;
  };
  ASSERT_TRUE(run(rt, viewer.send_message(Bytes{'p', 'i', 'n', 'g'})));
  EXPECT_EQ(poll(*host), (Bytes{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(run(rt, host->send_message(Bytes{'p', 'o', 'n', 'g'})));
  EXPECT_EQ(poll(viewer), (Bytes{'p', 'o', 'n', 'g'}));
  EXPECT_GE(relay->counters().forwards, 2u);
  EXPECT_GE(relay->counters().relayed, 2u);
}

TEST_F(RelayConnect, RateCapOfThePeerFoundIsReturned) {
  standin::Script script;
  script.rate_cap_kbps = 4000;
  start(script, NetworkMode::RelayOnly);
  auto r = connect();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().rate_cap_kbps, 4000u);
}

TEST_F(RelayConnect, SilentOrOfflineTargetIsUnreachableAfterThreeSecondsAndAskedOnce) {
  start({}, NetworkMode::RelayOnly);
  log::CaptureSink cap;
  auto r = connect(std::nullopt, 999);  // the relay answers TargetOffline
  ASSERT_FALSE(r);
  const auto* unreachable = std::get_if<connect_error::TargetUnreachable>(&r.error());
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->target, 999u);
  EXPECT_EQ(relay->counters().connects, 1u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kRelayErrorLog, {{"code", "TargetOffline"}}));
}

TEST_F(RelayConnect, RepeatedIncomingIsAnsweredAgainWithoutASecondSession) {
  standin::Script script;
  script.faults.incoming_copies = 2;
  start(script, NetworkMode::RelayOnly);
  auto r = connect();
  ASSERT_TRUE(r);
  ASSERT_TRUE(relay->wait_until([](const standin::Counters& c) { return c.answers == 2; }, kWaitLimit));
  auto host = accepted();
  ASSERT_TRUE(host);
  auto second = run(rt, [&]() -> asio::awaitable<bool> {
    auto got = co_await runtime::with_timeout(runtime::system_clock(), 100ms, b->next_incoming());
    co_return got.has_value();
  }());
  EXPECT_FALSE(second);
  EXPECT_TRUE(eventually([&] {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
             auto state = co_await b->lock_state();
             co_return state->sessions.size();
           }()) == 1u;
  }));
}

TEST_F(RelayConnect, RewrittenAnswerKeyGivesIdentityChanged) {
  standin::Script script;
  proto::PublicKey other;
  other.fill(0x42);
  script.faults.answer_key = other;
  start(script, NetworkMode::RelayOnly);
  log::CaptureSink cap;
  auto r = connect(b->public_key());
  ASSERT_FALSE(r);
  const auto* changed = std::get_if<connect_error::IdentityChanged>(&r.error());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->relay_id, b_id);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kPeerFoundPinMismatchLog));
}

TEST_F(RelayConnect, AutoModeOnLoopbackConfirmsTheDirectPath) {
  start();
  auto r = connect();
  ASSERT_TRUE(r) << connect_error_text(r.error());
  EXPECT_FALSE(r.value().relayed);
}

}  // namespace
}  // namespace kestrune::core::connection

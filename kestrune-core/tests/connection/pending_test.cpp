// The pending-connect table and the answer checks, driven straight through
// the node's own operations under its lock, on a manual clock.

#include <gtest/gtest.h>

#include "connection/support/connect_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/connect.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
namespace ext = proto::v6_extension;

// The seeds 3 and 9 give the node and the expected peer different keys, and seed 55 in the tests
// below gives a third. They must stay distinct, or the pin checks would compare a key with itself.
constexpr std::uint8_t kOwnSeed = 3;
constexpr std::uint8_t kTargetSeed = 9;

// The node is bound with references to the runtime, the clock and the relay's address, so those
// members are declared before it. Members are destroyed in reverse order, so the fixture lets go
// of the node before the clock, runtime and relay it works with.
class PendingConnects : public ::testing::Test {
 protected:
  runtime::ManualClock clock;
  runtime::Runtime rt{2, 1};
  FakeSocket relay;
  log::CaptureSink logs;
  std::shared_ptr<Node> node = bind_on_clock(rt, clock, relay.addr(), kOwnSeed);
  proto::Salt salt{};
  proto::Salt answer_salt{};

  PendingConnects() { answer_salt.fill(0x77); }

  // The entry lives only as long as the returned handle: dropping an armed handle releases it in
  // the background. Tests therefore keep the handle in a local even where they never read it
  // again.
  ConnectHandle reg(std::uint64_t id, std::optional<proto::PublicKey> pin = std::nullopt,
                    ConnectKind kind = ConnectKind::Relay) {
    return run(rt, register_connect(core_of(*node), kind, id, pin, salt, std::nullopt, false));
  }
  // Feeds one answer to on_answer as a message handler would, with the state lock held. The lambda
  // captures by reference, which holds because run hands back the result only once the coroutine
  // has ended; by then the lock is free again for the next with_state.
  bool answer(std::uint64_t id, const proto::PublicKey& key, const AnswerSource& source,
              std::optional<ext::Extension> extension = std::nullopt) {
    return run(rt, [&]() -> asio::awaitable<bool> {
      auto state = co_await lock_state(core_of(*node));
      co_return on_answer(core_of(*node), *state, id, key, answer_salt, source, extension);
    }());
  }
  // The 900 is there to be read back: the first test takes the stored record and expects this same
  // rate.
  static AnswerSource relay_source() {
    return RelayAnswerSource{.target_addr = SocketAddress::loopback_v4(4000), .candidates = {}, .rate_cap_kbps = 900};
  }
  static AnswerSource direct_source() { return DirectAnswerSource{.from = SocketAddress::loopback_v4(4001)}; }
  // Runs f under the state lock and brings its result out. The lock ends with the coroutine, so f
  // should return a plain value, such as a size or a version, and not a pointer or reference into
  // the state.
  template <class F>
  auto with_state(F f) {
    return run(rt, [&]() -> asio::awaitable<decltype(f(std::declval<NodeState&>()))> {
      auto state = co_await lock_state(core_of(*node));
      co_return f(*state);
    }());
  }
};

TEST_F(PendingConnects, UnknownAndRepeatedAnswersAreLoggedAndChangeNothing) {
  EXPECT_FALSE(answer(1, public_of(kTargetSeed), relay_source()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kPeerFoundUnknownLog, {{"session", 1}}));
  EXPECT_FALSE(answer(2, public_of(kTargetSeed), direct_source()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kHelloAckUnknownLog, {{"session", 2}}));

  auto handle = reg(3);
  EXPECT_TRUE(answer(3, public_of(kTargetSeed), relay_source()));
  EXPECT_FALSE(answer(3, public_of(kTargetSeed), relay_source()));
  // Two records: one for session 1 and one for the repeat on session 3. The direct answer for
  // session 2 is logged under the hello-ack text and does not count here.
  EXPECT_EQ(logs.count(log::Level::Warn, kHandlersLogTarget, kPeerFoundUnknownLog), 2u);
  // The record of the first accepted answer is still in place, so the refused repeat has not used
  // it up.
  EXPECT_EQ(with_state([&](NodeState& s) { return take_relay_answer_record(s.pending, handle); }), 900u);
  EXPECT_EQ(with_state([](NodeState& s) { return s.sessions.size(); }), 1u);
}

TEST_F(PendingConnects, WrongKeyIsDroppedAndTheGenuineAnswerStillAccepted) {
  auto handle = reg(4, public_of(kTargetSeed));
  EXPECT_FALSE(answer(4, public_of(55), relay_source()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kPeerFoundPinMismatchLog, {{"session", 4}}));
  // This flag outlives the refused answer. TimeoutErrorFollowsTheFlags shows the same mismatch
  // turning a later timeout into IdentityChanged.
  EXPECT_TRUE(handle.waiter()->identity_mismatch.load());
  EXPECT_TRUE(answer(4, public_of(kTargetSeed), relay_source()));
}

TEST_F(PendingConnects, Version5ConnectIgnoresAV6ExtensionAndRefusesALowOrderKey) {
  auto handle = reg(5);
  const Bytes message(96, 0x01);
  // The message is 96 filler bytes and no real handshake. The answer is accepted all the same and
  // the session's cipher is version 5, so the extension had no say in the result.
  const ext::Extension extension{.version = 6, .pattern = noise::kPatternIX, .message = message};
  EXPECT_TRUE(answer(5, public_of(kTargetSeed), relay_source(), extension));
  EXPECT_EQ(with_state([](NodeState& s) { return s.sessions.find(5)->cipher->version(); }), 5);

  // Registered without a pin, so the refusal below comes from the check on the key itself and not
  // from a pin mismatch.
  auto other = reg(6);
  EXPECT_FALSE(answer(6, proto::PublicKey{}, relay_source()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kAnswerBadKeyLog,
                            {{"session", 6}, {"error", crypto::kLowOrderText}}));
}

TEST_F(PendingConnects, TimedOutConnectRemovesOnlyTheSessionItMade) {
  {
    auto handle = reg(7, std::nullopt, ConnectKind::Direct);
    EXPECT_TRUE(answer(7, public_of(kTargetSeed), direct_source()));
    auto waited = drive(rt, clock, wait_answer(core_of(*node), handle, ConnectKind::Direct, 0));
    // Accepted but never handed over (no completion): the deadline still ends
    // it, and the session entry it made goes with it.
    ASSERT_FALSE(waited);
    EXPECT_FALSE(with_state([](NodeState& s) { return s.sessions.contains(7); }));
  }
  {
    auto handle = reg(8, std::nullopt, ConnectKind::Direct);
    SessionKeys keys;
    // This session is put under id 8 directly and not by an answer to the pending connect. The
    // timeout must tell the two apart and leave this one, though both share the id.
    auto inbound = install(rt, *node, 8, session_to(SocketAddress::loopback_v4(4002), keys.cipher(crypto::Role::Responder, clock)));
    auto waited = drive(rt, clock, wait_answer(core_of(*node), handle, ConnectKind::Direct, 0));
    ASSERT_FALSE(waited);
    EXPECT_TRUE(std::holds_alternative<connect_error::DirectFailed>(waited.error()));
    EXPECT_TRUE(with_state([](NodeState& s) { return s.sessions.contains(8); }));
  }
  // With the clean-up tasks done nothing of either connect is left.
  for (int i = 0; i < 100 && with_state([](NodeState& s) { return !s.pending.empty(); }); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(with_state([](NodeState& s) { return s.pending.empty(); }));
}

TEST_F(PendingConnects, TimeoutErrorFollowsTheFlags) {
  auto handle = reg(9, public_of(kTargetSeed), ConnectKind::Relay);
  EXPECT_FALSE(answer(9, public_of(55), relay_source()));
  auto waited = drive(rt, clock, wait_answer(core_of(*node), handle, ConnectKind::Relay, 321));
  ASSERT_FALSE(waited);
  ASSERT_TRUE(std::holds_alternative<connect_error::IdentityChanged>(waited.error()));
  EXPECT_EQ(std::get<connect_error::IdentityChanged>(waited.error()).relay_id, 321u);

  // No pin and no answer, so no mismatch is noted and the same wait ends in the plain unreachable
  // error.
  auto plain = reg(10);
  auto unreachable = drive(rt, clock, wait_answer(core_of(*node), plain, ConnectKind::Relay, 322));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(std::holds_alternative<connect_error::TargetUnreachable>(unreachable.error()));
}

TEST_F(PendingConnects, NewerRegistrationUnderTheSameIdSurvivesTheOlderRelease) {
  // Held by pointer so that it can be dropped in mid-test while the newer handle for id 11 lives
  // on.
  auto older = std::make_unique<ConnectHandle>(reg(11, std::nullopt, ConnectKind::Direct));
  auto newer = reg(11, std::nullopt, ConnectKind::Direct);
  older.reset();  // armed: released in the background
  // The release should change nothing visible, so there is no event to wait for; the pause gives
  // it time to run before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(with_state([](NodeState& s) { return outbound_in_flight(s.pending, 11); }));
  EXPECT_TRUE(answer(11, public_of(kTargetSeed), direct_source()));
  with_state([](NodeState& s) {
    // An accepted answer alone does not end the wait, as the timed-out connect above shows. This
    // completion is what lets wait_answer succeed.
    complete_pending(s.pending, 11, ConnectKind::Direct, 11);
    return 0;
  });
  auto waited = drive(rt, clock, wait_answer(core_of(*node), newer, ConnectKind::Direct, 0));
  EXPECT_TRUE(waited);
  EXPECT_TRUE(with_state([&](NodeState& s) { return static_cast<bool>(take_result(s, newer, ConnectKind::Direct)); }));
}

// A task posted while the runtime goes down is never run nor freed: a handle
// dropped then must post none, or the node it holds would never go.
TEST(ConnectHandleShutdown, DroppedWhileTheRuntimeShutsDownPostsNoCleanUp) {
  runtime::Runtime rt{1, 1};
  FakeSocket relay;
  auto node = bind_node(rt, relay.addr());
  std::optional<ConnectHandle> handle;
  handle.emplace(run(rt, register_connect(core_of(*node), ConnectKind::Direct, 12, std::nullopt, proto::Salt{}, std::nullopt,
                                                false)));
  ASSERT_TRUE(handle->armed());
  std::weak_ptr<Node> weak = node;
  node.reset();
  rt.shutdown();
  // The order is the point of the test: the node's own pointer goes first, then the runtime shuts
  // down, and only then is the handle dropped. A clean-up task posted here would keep a reference
  // and the weak pointer would not expire.
  handle.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kestrune::core::connection

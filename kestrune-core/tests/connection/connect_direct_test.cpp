// Direct connects between two nodes on loopback (v5, v6 IX, v6 IK), sealed
// traffic both ways, and the deadline errors: identity change, downgrade,
// no answer; answers of a stand-in host (refusal, then v5 or a valid v6).

#include <gtest/gtest.h>

#include <vector>

#include "connection/support/connect_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-proto/probe.hpp"
#include "kestrune-core/connection/node_core.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
namespace ext = proto::v6_extension;

// Different seeds give the two nodes different identities, so the peer_key() checks can tell one
// end from the other.
constexpr std::uint8_t kViewerSeed = 3;
constexpr std::uint8_t kHostSeed = 9;


// A viewer on a manual clock and a host bound without it, both pointed at a relay socket that
// nobody answers from. Deadlines of the connect thus pass only when the test moves the clock.
class DirectConnect : public ::testing::Test {
 protected:
  runtime::ManualClock clock;
  runtime::Runtime rt{2, 1};
  FakeSocket relay;
  log::CaptureSink logs;

  // The variable is in force just while the bind runs, because env ends with the function; the
  // node's version is therefore settled at bind time and two nodes can differ.
  std::shared_ptr<Node> viewer(bool v5 = false) {
    ScopedEnv env(kV6Env, v5 ? "0" : nullptr);
    return bind_on_clock(rt, clock, relay.addr(), kViewerSeed);
  }
  std::shared_ptr<Node> host(bool v5 = false) {
    ScopedEnv env(kV6Env, v5 ? "0" : nullptr);
    return bind_node(rt, relay.addr(), NetworkMode::Auto, kHostSeed);
  }
  // Runs the connect while moving the clock. The optional callback runs along with it, which lets
  // a test empty a socket as the datagrams arrive.
  Result<Session, NodeError> connect(Node& from, const SocketAddress& to, std::optional<proto::PublicKey> pin,
                                     bool known_v6, const std::function<void()>& each = {}) {
    return drive(rt, clock, from.connect_direct(to, pin, known_v6), each);
  }
};

struct ConnectCase {
  const char* name;
  bool v5;
  bool pin;
  std::uint8_t version;
};

TEST_F(DirectConnect, SessionsOfEachKindCarrySealedTrafficBothWays) {
  const ConnectCase cases[] = {
      {"v5", true, false, 5},
      {"v6 IX without a pin", false, false, 6},
      {"v6 IK with a pin", false, true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = host(c.v5);
    auto v = viewer(c.v5);
    // With a pin the viewer knows the host's key beforehand and can open with IK; without one it
    // uses IX and learns the key from the answer, so peer_key() is right in both cases.
    auto pin = c.pin ? std::optional(public_of(kHostSeed)) : std::nullopt;
    auto session = connect(*v, h->local_addr(), pin, false);
    ASSERT_TRUE(session) << connect_error_text(session.error()) << logs.dump();
    auto accepted = run(rt, h->next_incoming());
    ASSERT_TRUE(accepted);

    EXPECT_EQ(run(rt, session.value().version()), c.version);
    EXPECT_EQ(run(rt, accepted->version()), c.version);
    EXPECT_EQ(run(rt, session.value().peer_key()), public_of(kHostSeed));
    EXPECT_EQ(run(rt, accepted->peer_key()), public_of(kViewerSeed));
    EXPECT_FALSE(accepted->relayed());
    EXPECT_EQ(accepted->caller_relay_id(), 0u);
    // Both ends must derive the same binding from a v6 handshake; the v5 row has none to compare.
    if (c.version == 6) {
      EXPECT_EQ(run(rt, session.value().channel_binding()), run(rt, accepted->channel_binding()));
    }

    // Both directions are tried because each uses its own end's sending side; one message would
    // not show that the reverse way opens too.
    ASSERT_TRUE(run(rt, session.value().send_message(text("ping"))));
    EXPECT_EQ(recv_within(rt, *accepted), text("ping"));
    ASSERT_TRUE(run(rt, accepted->send_message(text("pong"))));
    EXPECT_EQ(recv_within(rt, session.value()), text("pong"));
  }
}

TEST_F(DirectConnect, WrongPinnedKeyEndsInIdentityChangedAtTheDeadline) {
  auto h = host();
  auto v = viewer();
  // A key that belongs to neither node, so the host's genuine answer can't match it.
  auto result = connect(*v, h->local_addr(), public_of(77), false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<connect_error::IdentityChanged>(result.error()));
  // Shows that an answer did arrive and was turned down, so the error does not come from mere
  // silence.
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kHelloAckPinMismatchLog));
  // The host's entry is not ours to keep, but nothing of the connect stays behind.
  auto state = run(rt, lock_state(core_of(*v)));
  EXPECT_TRUE(state->pending.empty());
  EXPECT_EQ(state->sessions.size(), 0u);
}

TEST_F(DirectConnect, HostKnownAsV6AnsweringV5IsRefusedAsDowngrade) {
  auto h = host(/*v5=*/true);
  auto v = viewer();
  // known_v6 is what makes the v5 answer an error. With false, a plain v5 answer is accepted, as
  // the refusal test below shows.
  auto result = connect(*v, h->local_addr(), std::nullopt, /*known_v6=*/true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<connect_error::Downgrade>(result.error()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kDowngradeLog));
}

TEST_F(DirectConnect, NothingListeningGivesFourHellosThenDirectFailedAfterTheirPausesAndTheWait) {
  FakeSocket silent;
  auto v = viewer();
  std::vector<std::pair<std::size_t, platform::MonoTime>> hellos;
  const auto start = clock.now();
  // The end time is taken inside the coroutine, right as the connect returns, so clock steps made
  // afterwards by drive() don't count.
  auto task = [&]() -> asio::awaitable<std::pair<Result<Session, NodeError>, platform::MonoTime>> {
    auto r = co_await v->connect_direct(silent.addr(), std::nullopt, false);
    co_return std::pair{std::move(r), clock.now()};
  };
  auto [result, ended] = drive(rt, clock, task(), [&] {
    // Emptied on each callback so that a Hello is stamped close to the clock time at which it was
    // sent.
    while (!silent.nothing_pending()) {
      auto d = silent.receive(100ms);
      if (d) hellos.emplace_back(d->size(), clock.now());
    }
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<connect_error::DirectFailed>(result.error()));
  // Four Hellos with a pause of 40 ms after each make 160 ms, and the final wait adds 3000 ms.
  EXPECT_EQ(ended - start, 3160ms);
  ASSERT_EQ(hellos.size(), 4u);
  for (std::size_t i = 0; i < hellos.size(); ++i) {
    EXPECT_EQ(hellos[i].first, 76u + 69u);  // Hello and the IX extension
    if (i > 0) {
      const double gap_ms = std::chrono::duration<double, std::milli>(hellos[i].second - hellos[i - 1].second).count();
      // The stamps are taken when the callback polls, not at the send itself, hence the tolerance
      // of 5 ms.
      EXPECT_NEAR(gap_ms, 40.0, 5.0);
    }
  }
}

TEST_F(DirectConnect, HelloSizeFollowsVersionAndPin) {
  const struct {
    bool v5;
    bool pin;
    std::size_t size;
  } cases[] = {{true, true, 76}, {false, false, 145}, {false, true, 177}};
  // A v5 Hello is 76 bytes with or without a pin. IX adds 69 for 145, and IK adds 101 for 177. The
  // pinned key can be arbitrary, as nobody answers.
  for (const auto& c : cases) {
    FakeSocket silent;
    auto v = viewer(c.v5);
    auto fut = asio::co_spawn(
        runtime::executor(rt),
        as_optional(v->connect_direct(silent.addr(), c.pin ? std::optional(public_of(1)) : std::nullopt, false)),
        asio::use_future);
    auto first = silent.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), c.size);
    while (fut.wait_for(1ms) != std::future_status::ready) clock.advance(kClockStep);
  }
}

// A stand-in host first refuses the v6 handshake; the connect keeps waiting
// and takes the next answer, a plain v5 one or a valid v6 one.
TEST_F(DirectConnect, RefusalLeavesTheConnectOpenForTheNextAnswer) {
  for (const bool then_v6 : {false, true}) {
    SCOPED_TRACE(then_v6 ? "then v6" : "then v5");
    // The sink belongs to the fixture and outlives a pass, so the refusal warning of the first
    // would otherwise satisfy the second.
    logs.clear();
    FakeSocket fake;
    auto v = viewer();
    auto fut = asio::co_spawn(runtime::executor(rt),
                              as_optional(v->connect_direct(fake.addr(), public_of(kHostSeed), false)),
                              asio::use_future);
    auto hello_bytes = fake.receive();
    ASSERT_TRUE(hello_bytes);
    auto msg = proto::decode_peer_msg(*hello_bytes);
    ASSERT_TRUE(msg);
    const auto hello = std::get<proto::Hello>(msg.value());
    auto extension = ext::read(*hello_bytes, ext::Carrier::HelloDatagram);
    ASSERT_TRUE(extension);
    ASSERT_EQ(extension->pattern, noise::kPatternIK);

    proto::Salt salt{};
    salt.fill(0x5A);
    // One ack serves as the base of the refusal and of either final answer, so they differ solely
    // in the extension behind it.
    const auto ack = proto::encode_hello_ack(hello.session, public_of(kHostSeed), salt);
    const Bytes refusal = cat(ack, ext::build(noise::kPatternRefused, {}));
    ASSERT_EQ(refusal.size(), 81u);
    // Sent before the real answer, so the connect has to get past the refusal first.
    fake.send(v->local_addr(), refusal);
    if (then_v6) {
      // Answers the very Hello that was received: session id, key, salt and extension all go into
      // the handshake, and a change in one of them would make the viewer reject the result.
      auto answer = noise::respond_v6(secret_of(kHostSeed), noise::PrologueContext{.session_id = hello.session},
                                      hello.pubkey, hello.salt, extension->pattern, extension->message);
      ASSERT_TRUE(answer);
      fake.send(v->local_addr(), cat(ack, ext::build(noise::kPatternIK, answer.value().answer)));
    } else {
      fake.send(v->local_addr(), ack);
    }
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // Time moves only while a timer is pending, so the clock does not run ahead before the
      // connect has begun to wait.
      if (clock.pending_timers() > 0) clock.advance(kClockStep);
    }
    auto result = std::move(*fut.get());
    ASSERT_TRUE(result) << logs.dump();
    EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kV6RefusedLog));
    EXPECT_EQ(run(rt, result.value().version()), then_v6 ? 6 : 5);
  }
}

// A live session under the connect's id whose key is not the pinned one is
// evicted when a HelloAck arrives; the connect ends in IdentityChanged.
TEST_F(DirectConnect, HelloAckEvictsALiveSessionWithAnotherKeyThanThePin) {
  FakeSocket fake;
  auto v = viewer();
  auto fut = asio::co_spawn(runtime::executor(rt),
                            as_optional(v->connect_direct(fake.addr(), public_of(kHostSeed), false)),
                            asio::use_future);
  auto hello_bytes = fake.receive();
  ASSERT_TRUE(hello_bytes);
  const auto hello = std::get<proto::Hello>(proto::decode_peer_msg(*hello_bytes).value());
  // Planted after the Hello, because the connect picks its session id itself and the test learns
  // it from that datagram.
  run(rt, [&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*v));
    SessionEntry squatter;
    squatter.peer_key = public_of(55);
    state->sessions.insert(hello.session, std::move(squatter));
  }());
  proto::Salt salt{};
  // The ack carries the pinned key, so the only mismatch is the key of the planted session. The
  // error must therefore come from the live entry and not from the answer.
  fake.send(v->local_addr(), proto::encode_hello_ack(hello.session, public_of(kHostSeed), salt));
  while (fut.wait_for(1ms) != std::future_status::ready) {
    if (clock.pending_timers() > 0) clock.advance(kClockStep);
  }
  auto result = std::move(*fut.get());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<connect_error::IdentityChanged>(result.error()));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kHelloAckEvictLog, {{"session", hello.session}}));
  auto state = run(rt, lock_state(core_of(*v)));
  // The eviction must also remove the entry; a failed connect that left it behind would keep a
  // session with the wrong peer under this id.
  EXPECT_FALSE(state->sessions.contains(hello.session));
}

}  // namespace
}  // namespace kestrune::core::connection

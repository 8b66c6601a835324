// Connects by relay id between two nodes registered with the stand-in on
// 127.0.0.1: relayed sessions carrying sealed data, the time-out of a silent
// target, a repeated Incoming, a rewritten answer key and the direct path.

#include <gtest/gtest.h>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-proto/peer_blob.hpp"
#include "kestrune-proto/v6_extension.hpp"

#include <thread>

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

  // The hello blobs of the Connect requests the relay received.
  std::vector<Bytes> connect_blobs() const {
    std::vector<Bytes> out;
    for (const auto& r : relay->received()) {
      if (!r.request) continue;
      if (const auto* c = std::get_if<proto::Connect>(&*r.request)) out.push_back(c->hello);
    }
    return out;
  }
  std::size_t session_count(Node& node) {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
      auto state = co_await lock_state(core_of(node));
      co_return state->sessions.size();
    }());
  }
  std::size_t pending_count(Node& node) {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
      auto state = co_await lock_state(core_of(node));
      co_return state->pending.size();
    }());
  }

  std::shared_ptr<Node> a, b;
  std::uint32_t b_id = 0;
};

// A peer that registers with the relay from a plain socket and answers one
// Incoming with a v5 answer blob, so every datagram a connecting node sends
// toward the peer's address lands in that socket.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const SocketAddress& relay) : relay_(relay) {
    crypto::X25519Key secret;
    secret.fill(0x31);
    key_ = crypto::x25519_public(secret);
  }
  // Registers and answers Registered's id, or 0.
  std::uint32_t register_now() {
    socket.send(relay_, proto::encode_register(6, 6, key_, std::string("scripted-peer"), std::nullopt));
    for (auto got = socket.receive(); got; got = socket.receive()) {
      auto frame = proto::decode_relay_frame(*got);
      if (!frame) continue;
      if (const auto* r = std::get_if<proto::Registered>(&frame.value())) {
        id_ = r->id;
        token_ = r->token;
        return id_;
      }
    }
    return 0;
  }
  // Answers the next Incoming, on a thread of its own while the test connects.
  void answer_in_background() {
    thread_ = std::thread([this] {
      for (auto got = socket.receive(); got; got = socket.receive()) {
        auto frame = proto::decode_relay_frame(*got);
        if (!frame) continue;
        if (const auto* in = std::get_if<proto::Incoming>(&frame.value())) {
          proto::Salt salt;
          salt.fill(0x52);
          socket.send(relay_, proto::encode_answer(key_, salt, {}, {}, id_, token_, in->session));
          return;
        }
      }
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~ScriptedPeer() { join(); }
  // Datagrams waiting in the socket that came from `port` (the relay's come from its own).
  std::size_t datagrams_from(std::uint16_t port) {
    std::size_t n = 0;
    while (!socket.nothing_pending()) {
      if (socket.receive(20ms) && socket.last_from_port() == port) ++n;
    }
    return n;
  }

  FakeSocket socket;

 private:
  SocketAddress relay_;
  proto::PublicKey key_{};
  std::uint32_t id_ = 0;
  proto::RelayToken token_{};
  std::thread thread_;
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
  ASSERT_TRUE(run(rt, viewer.send_message(Bytes{'p', 'i', 'n', 'g'})));
  EXPECT_EQ(recv_within(rt, *host), (Bytes{'p', 'i', 'n', 'g'}));
  ASSERT_TRUE(run(rt, host->send_message(Bytes{'p', 'o', 'n', 'g'})));
  EXPECT_EQ(recv_within(rt, viewer), (Bytes{'p', 'o', 'n', 'g'}));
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
  // The live entry is the accepted session's own, not a later one under its id.
  EXPECT_TRUE(run(rt, host->peer_addr()));
  EXPECT_TRUE(eventually([&] {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
             auto state = co_await lock_state(core_of(*b));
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

TEST_F(RelayConnect, P2pOnlyWithUnansweredPunchesFailsWithDirectFailed) {
  // The target takes the relayed Hello but, relay-only itself, never
  // answers a punch: no direct path, and p2p-only refuses the relay.
  start_relay();
  a = bind_with_mode(NetworkMode::P2pOnly, 1);
  b = bind_with_mode(NetworkMode::RelayOnly, 2);
  ASSERT_TRUE(register_node(*a));
  auto rb = register_node(*b);
  ASSERT_TRUE(rb);
  b_id = rb.value();
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<connect_error::DirectFailed>(r.error())) << connect_error_text(r.error());
  EXPECT_EQ(relay->counters().peer_founds, 1u);
  // The released connect leaves no session and no pending entry behind.
  EXPECT_TRUE(eventually([&] { return session_count(*a) == 0 && pending_count(*a) == 0; }));
}

TEST_F(RelayConnect, RelayOnlySendsNoPunchWhereAutoModePunches) {
  struct Case {
    NetworkMode mode;
    bool punches;
  };
  for (const Case c : {Case{NetworkMode::RelayOnly, false}, Case{NetworkMode::Auto, true}}) {
    start_relay();
    ScriptedPeer peer(relay_addr());
    const std::uint32_t peer_id = peer.register_now();
    ASSERT_NE(peer_id, 0u);
    a = bind_with_mode(c.mode, 1);
    ASSERT_TRUE(register_node(*a));
    peer.answer_in_background();
    auto r = connect(std::nullopt, peer_id);
    peer.join();
    ASSERT_TRUE(r) << connect_error_text(r.error());
    EXPECT_TRUE(r.value().relayed);  // the peer never acknowledges
    // Every punch of the path check left before connect returned.
    const std::size_t from_node = peer.datagrams_from(a->local_addr().port);
    if (c.punches) {
      EXPECT_GE(from_node, 1u);
    } else {
      EXPECT_EQ(from_node, 0u);
    }
    a.reset();
    relay.reset();
  }
}

TEST_F(RelayConnect, PinnedV6PeerAnsweringWithoutTheExtensionIsADowngrade) {
  standin::Script script;
  script.faults.strip_v6_answer = true;
  start(script, NetworkMode::RelayOnly);
  log::CaptureSink cap;
  auto r = connect(b->public_key(), 0, true);
  ASSERT_FALSE(r);
  const auto* downgrade = std::get_if<connect_error::Downgrade>(&r.error());
  ASSERT_TRUE(downgrade) << connect_error_text(r.error());
  EXPECT_EQ(downgrade->relay_id, b_id);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kDowngradeLog));
  EXPECT_EQ(relay->counters().connects, 1u);
}

TEST_F(RelayConnect, HelloBlobSizesOfBothVersions) {
  struct Case {
    const char* v6_env;
    bool pinned;
    std::size_t extension;  // 0: none
  };
  // IX sends its first message (64 bytes) in clear, IK 96: header 5 each.
  const std::vector<Case> cases = {{nullptr, false, 69}, {nullptr, true, 101}, {"0", false, 0}, {"0", true, 0}};
  for (const auto& c : cases) {
    ScopedEnv env(kV6Env, c.v6_env);
    start({}, NetworkMode::RelayOnly);
    auto r = connect(c.pinned ? std::optional(b->public_key()) : std::nullopt);
    ASSERT_TRUE(r) << connect_error_text(r.error());
    const auto blobs = connect_blobs();
    ASSERT_EQ(blobs.size(), 1u);
    const Bytes& blob = blobs[0];
    ASSERT_GE(blob.size(), proto::peer_blob::kFlagEnd);
    EXPECT_TRUE(blob[proto::peer_blob::kMappedEnd] & proto::peer_blob::kFlagIpv6);  // signed punches
    const bool has_ipv6 = proto::peer_blob::read_endpoints(blob).ipv6.has_value();
    if (c.extension == 0) {
      EXPECT_EQ(blob.size(), has_ipv6 ? proto::peer_blob::kIpv6End : proto::peer_blob::kFlagEnd);
    } else {
      EXPECT_EQ(blob.size(), proto::peer_blob::kExtensionOffset + c.extension);
      EXPECT_TRUE(proto::v6_extension::read(blob, proto::v6_extension::Carrier::PeerBlob));
    }
    a.reset();
    b.reset();
    relay.reset();
  }
}

TEST_F(RelayConnect, ConnectRequestThatCannotBeSentFailsWithIo) {
  // An IPv6 relay address for a node with an IPv4 socket alone: the send
  // fails in the kernel and nothing leaves.
  ScopedEnv no_ipv6(kIpv6Env, "0");
  auto node = Node::bind("relay-test", {}, SocketAddress::loopback_v4(0), SocketAddress::loopback_v6(9),
                         identity_of(1), NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &clock});
  ASSERT_TRUE(node);
  a = node.value();
  ASSERT_FALSE(has_socket6(core_of(*a)));
  with_registration(core_of(*a), [](Registration& reg) {
    reg.relay_id = 5;
    reg.token = proto::RelayToken{};
  });
  auto r = run(rt, a->connect(6, std::nullopt, false));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<connect_error::Io>(r.error())) << connect_error_text(r.error());
  EXPECT_TRUE(eventually([&] { return pending_count(*a) == 0 && session_count(*a) == 0; }));
}

TEST_F(RelayConnect, ANodeGoesWithItsLastHandleWhileASessionWaitsInItsQueue) {
  start({}, NetworkMode::RelayOnly);
  auto r = connect();
  ASSERT_TRUE(r) << connect_error_text(r.error());
  ASSERT_TRUE(eventually([&] { return session_count(*b) == 1; }));  // queued, never taken out
  std::weak_ptr<Node> weak = b;
  b.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // The other end's session is untouched by the loss.
  EXPECT_TRUE(run(rt, r.value().session.send_message(Bytes{'x'})));
}

// The host's accept loop tells who calls: an accepted relayed session names
// the caller's relay id; a direct one names none.
TEST_F(RelayConnect, AcceptedSessionCarriesTheCallersRelayIdAndThatItCameThroughTheRelay) {
  start({}, NetworkMode::RelayOnly);
  const auto a_id = run(rt, a->watch_relay_id());
  ASSERT_TRUE(a_id);
  auto r = connect();
  ASSERT_TRUE(r) << connect_error_text(r.error());
  auto host = accepted();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->relayed());
  EXPECT_EQ(host->caller_relay_id(), *a_id);
  EXPECT_EQ(host->facts()->caller_relay_id, *a_id);
  EXPECT_TRUE(r.value().session.relayed());
  EXPECT_EQ(r.value().session.caller_relay_id(), 0u);
}

}  // namespace
}  // namespace kestrune::core::connection

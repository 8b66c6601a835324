// Inbound Hello against one node on loopback, with stand-in callers: answers
// and their resend, refusals, the admission caps, the in-flight drop and the
// full incoming-session queue.

#include <gtest/gtest.h>

#include "connection/support/connect_support.hpp"
#include "connection/support/relay_support.hpp"
#include "connection/support/host_stand_in.hpp"
#include "kestrune-core/connection/handshakes.hpp"
#include "kestrune-core/connection/hello.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-proto/probe.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/pending_connect.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
namespace ext = proto::v6_extension;

constexpr std::uint8_t kHostSeed = 9;
constexpr std::uint8_t kCallerSeed = 4;
constexpr auto kQuiet = std::chrono::milliseconds(200);

class InboundHello : public ::testing::Test {
 protected:
  runtime::Runtime rt{2, 1};
  FakeSocket relay;
  FakeSocket caller;
  log::CaptureSink logs;

  std::shared_ptr<Node> node(bool v5 = false) {
    ScopedEnv env(kV6Env, v5 ? "0" : nullptr);
    return bind_node(rt, relay.addr(), NetworkMode::Auto, kHostSeed);
  }
  // Fills the table with entries whose known peer IPs are the given ones;
  // `released`: the host has decided on their callers.
  void add_entries(Node& n, std::size_t count, std::function<std::optional<SocketAddress>(std::size_t)> ip,
                   bool released = false) {
    run(rt, [&]() -> asio::awaitable<void> {
      auto state = co_await lock_state(core_of(n));
      for (std::size_t i = 0; i < count; ++i) {
        SessionEntry entry;
        entry.canonical_ip = ip(i);
        entry.link = std::make_shared<SessionLink>(std::make_shared<const SessionFacts>());
        entry.link->released.store(released);
        state->sessions.insert(1000 + i, std::move(entry));
      }
    }());
  }
};

TEST_F(InboundHello, RepeatedHelloGetsTheSameAnswerAndAnotherPortGetsNothing) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6 IX" : "v5");
    auto n = node(!v6);
    FakeSocket caller2;
    auto hello = make_hello(41, kCallerSeed, v6 ? std::optional(noise::kPatternIX) : std::nullopt);
    caller.send(n->local_addr(), hello.datagram);
    auto first = caller.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), v6 ? 76u + 5u + noise::kIxAnswerLen : 76u);
    for (std::uint32_t seq = 0; seq < 4; ++seq) {
      auto punch = caller.receive();
      ASSERT_TRUE(punch);
      const auto expected = proto::encode_punch(41, seq);
      EXPECT_EQ(*punch, Bytes(expected.begin(), expected.end()));
    }
    caller.send(n->local_addr(), hello.datagram);
    auto again = caller.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    caller2.send(n->local_addr(), hello.datagram);
    EXPECT_FALSE(caller2.receive(kQuiet));

    if (v6) {
      auto answer = ext::read(*first, ext::Carrier::HelloDatagram);
      ASSERT_TRUE(answer);
      auto done = noise::read_v6_answer(std::move(*hello.state), answer->message);
      ASSERT_TRUE(done);
      EXPECT_EQ(done.value().peer_static_key, public_of(kHostSeed));
    }
    auto accepted = run(rt, n->next_incoming());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->id(), 41u);
    EXPECT_EQ(run(rt, accepted->version()), v6 ? 6 : 5);
  }
}

TEST_F(InboundHello, Version5NodeAnswersAV6HelloWithAPlainHelloAck) {
  auto n = node(/*v5=*/true);
  caller.send(n->local_addr(), make_hello(42, kCallerSeed, noise::kPatternIX).datagram);
  auto answer = caller.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 76u);
}

TEST_F(InboundHello, UnreadableIkGetsTheRefusalAndAForeignIxKeyGetsNothing) {
  auto n = node();
  // IK towards a key that is not ours: the first message cannot be read.
  caller.send(n->local_addr(), make_hello(43, kCallerSeed, noise::kPatternIK, public_of(77)).datagram);
  auto refusal = caller.receive();
  ASSERT_TRUE(refusal);
  ASSERT_EQ(refusal->size(), 81u);
  auto refused = ext::read(*refusal, ext::Carrier::HelloDatagram);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->pattern, noise::kPatternRefused);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kV6FirstInvalidLog,
                            {{"session", 43}, {"error", noise::kInvalidMessageText}}));

  // IX whose Noise key is not the clear key of the Hello.
  proto::Salt salt{};
  salt.fill(0x61);
  const noise::V6Identity mixed{.secret_key = secret_of(kCallerSeed), .public_key = public_of(5)};
  auto start = noise::start_v6_initiator(mixed, std::nullopt, noise::PrologueContext{.session_id = 44}, salt);
  ASSERT_TRUE(start);
  caller.send(n->local_addr(), cat(proto::encode_hello(44, public_of(5), salt), start.value().extension));
  EXPECT_FALSE(caller.receive(kQuiet));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kV6FirstInvalidLog,
                            {{"session", 44}, {"error", noise::kStaticKeyMismatchText}}));
  auto state = run(rt, lock_state(core_of(*n)));
  EXPECT_FALSE(state->sessions.contains(43));
  EXPECT_FALSE(state->sessions.contains(44));
}

// The caps count the sessions of callers the host has not decided on; a
// caller that holds none gets in past the full cap, within the reserve.
TEST_F(InboundHello, CapsCountKnownPeerIpsOnly) {
  const auto loopback = SocketAddress::v4({127, 0, 0, 1}, 0);
  const auto others = [](std::size_t i) {
    return std::optional(SocketAddress::v4({10, 0, std::uint8_t(1 + i / 200), std::uint8_t(i % 200)}, 0));
  };
  const struct {
    const char* name;
    std::size_t entries;
    std::function<std::optional<SocketAddress>(std::size_t)> ip;
    bool admitted;
    bool released = false;
  } cases[] = {
      {"7 from the same IP", 7, [&](std::size_t) { return std::optional(loopback); }, true},
      {"8 from the same IP", 8, [&](std::size_t) { return std::optional(loopback); }, false},
      {"8 from the same IP, all taken in", 8, [&](std::size_t) { return std::optional(loopback); }, true, true},
      {"63 IPs", 63, others, true},
      {"64 IPs: a newcomer", 64, others, true},
      {"71 IPs: the last newcomer", kMaxSessionsWithIp + kNewcomerReserve - 1, others, true},
      {"72 IPs: the reserve is full", kMaxSessionsWithIp + kNewcomerReserve, others, false},
      {"63 IPs and one of the caller's", 64,
       [&](std::size_t i) { return i == 0 ? std::optional(loopback) : others(i); }, false},
      {"64 without a known IP", 64, [](std::size_t) { return std::optional<SocketAddress>(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto n = node();
    add_entries(*n, c.entries, c.ip, c.released);
    caller.send(n->local_addr(), make_hello(45, kCallerSeed, std::nullopt).datagram);
    auto answer = caller.receive(c.admitted ? kWaitLimit : kQuiet);
    EXPECT_EQ(answer.has_value(), c.admitted);
    EXPECT_EQ(logs.contains(log::Level::Debug, kHandlersLogTarget, kOverCapLog, {{"session", 45}}), !c.admitted);
    while (caller.receive(kQuiet)) {
    }  // the punches
  }
}

TEST_F(InboundHello, HelloForOurOwnConnectInFlightIsDropped) {
  auto n = node();
  proto::Salt salt{};
  auto handle = run(rt, register_connect(core_of(*n), ConnectKind::Direct, 46, std::nullopt, salt, std::nullopt, false));
  caller.send(n->local_addr(), make_hello(46, kCallerSeed, std::nullopt).datagram);
  EXPECT_FALSE(caller.receive(kQuiet));
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kInFlightHelloLog, {{"session", 46}}));
}

TEST_F(InboundHello, FullIncomingQueueReleasesTheSessionAfterTheAnswer) {
  auto n = node();
  SessionKeys keys;
  for (std::uint64_t i = 0; i < kIncomingCapacity; ++i) {
    ASSERT_TRUE(offer_incoming(*n, install(rt, *n, 5000 + i, session_to(caller.addr(), keys.cipher(crypto::Role::Responder, platform::system_clock())))));
  }
  caller.send(n->local_addr(), make_hello(47, kCallerSeed, std::nullopt).datagram);
  auto answer = caller.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 76u);
  for (int i = 0; i < 50 && !logs.contains(log::Level::Warn, kHandlersLogTarget, kIncomingRefusedLog); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, kHandlersLogTarget, kIncomingRefusedLog, {{"full", true}}));
}

// Sixty-four accepted sessions nobody takes out fill the admission cap; once
// the queue is closed they go, and the next caller is admitted, answered
// and released again at once (the queue takes no more).
TEST_F(InboundHello, SixtyFourUndrainedSessionsThenACloseReleaseAdmission) {
  auto n = node();
  SessionKeys keys;
  for (std::uint64_t i = 0; i < kIncomingCapacity; ++i) {
    auto s = install(rt, *n, 6000 + i,
                     session_to(caller.addr(), keys.cipher(crypto::Role::Responder, platform::system_clock())));
    run(rt, [&]() -> asio::awaitable<void> {
      auto state = co_await lock_state(core_of(*n));
      // One is the caller's own, so the caller is no newcomer.
      state->sessions.find(6000 + i)->canonical_ip =
          i == 0 ? SocketAddress::v4({127, 0, 0, 1}, 0) : SocketAddress::v4({10, 0, 2, std::uint8_t(i)}, 0);
    }());
    ASSERT_TRUE(offer_incoming(*n, std::move(s)));
  }
  caller.send(n->local_addr(), make_hello(48, kCallerSeed, std::nullopt).datagram);
  EXPECT_FALSE(caller.receive(kQuiet));
  EXPECT_TRUE(logs.contains(log::Level::Debug, kHandlersLogTarget, kOverCapLog, {{"session", 48}}));

  n->close_incoming();
  auto table_size = [&] {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
      auto state = co_await lock_state(core_of(*n));
      co_return state->sessions.size();
    }());
  };
  EXPECT_TRUE(eventually([&] { return table_size() == 0; }));
  caller.send(n->local_addr(), make_hello(49, kCallerSeed, std::nullopt).datagram);
  auto answer = caller.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 76u);
  EXPECT_TRUE(eventually([&] {
    return logs.contains(log::Level::Warn, kHandlersLogTarget, kIncomingRefusedLog, {{"full", false}});
  }));
  EXPECT_TRUE(eventually([&] { return table_size() == 0; }));
  EXPECT_FALSE(run(rt, n->next_incoming()));
}

// IPv6 callers count by their /64 for the per-address cap: eight addresses
// of one /64 fill it for the whole /64, not for other /64s.
TEST_F(InboundHello, IPv6CallersCountByTheirSlash64) {
  auto n = node();
  const auto in_64 = [](std::size_t i) {
    auto a = *SocketAddress::parse("[2001:db8:1:2::]:0");
    a.ip[15] = static_cast<std::uint8_t>(i + 1);
    a.ip[9] = static_cast<std::uint8_t>(i * 7);  // all over the /64
    return std::optional(a);
  };
  auto admit = [&](const char* from) {
    return run(rt, [&]() -> asio::awaitable<Admission> {
      auto state = co_await lock_state(core_of(*n));
      co_return admit_hello(core_of(*n), *state, 50, DirectHello{.from = *SocketAddress::parse(from)});
    }());
  };
  add_entries(*n, 7, in_64);
  EXPECT_EQ(admit("[2001:db8:1:2:ffff::99]:4000"), Admission::Admit);
  add_entries(*n, 8, in_64);  // the same ids again, and an eighth
  EXPECT_EQ(admit("[2001:db8:1:2:ffff::99]:4000"), Admission::Drop);
  EXPECT_EQ(admit("[2001:db8:1:3::99]:4000"), Admission::Admit);
}

// ---- sessions nobody takes in ----

class Unclaimed : public ::testing::Test, protected ManualRuntime {
 protected:
  FakeSocket relay;
  log::CaptureSink logs;
  std::shared_ptr<Node> n;

  void SetUp() override {
    auto bound = Node::bind("unclaimed-test", {}, SocketAddress::loopback_v4(0), relay.addr(), identity_of(kHostSeed),
                            NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &clock});
    ASSERT_TRUE(bound);
    n = bound.value();
  }
  // A direct Hello from `caller`: whether it was answered.
  bool hello(FakeSocket& caller, std::uint64_t session) {
    caller.send(n->local_addr(), make_hello(session, kCallerSeed, std::nullopt).datagram);
    auto answer = caller.receive(kWaitLimit);
    if (!answer) return false;
    EXPECT_EQ(answer->size(), 76u);
    for (int p = 0; p < 4; ++p) EXPECT_TRUE(caller.receive());  // the punches
    return true;
  }
  bool refused(FakeSocket& caller, std::uint64_t session) {
    caller.send(n->local_addr(), make_hello(session, kCallerSeed, std::nullopt).datagram);
    return !caller.receive(kQuiet) &&
           eventually([&] { return logs.contains(log::Level::Debug, kHandlersLogTarget, kOverCapLog, {{"session", session}}); });
  }
  std::size_t table_size() {
    return run(rt, [&]() -> asio::awaitable<std::size_t> {
      auto state = co_await lock_state(core_of(*n));
      co_return state->sessions.size();
    }());
  }
};

// Eight callers' addresses fill the cap with sessions the host never takes
// in; ten seconds later they are gone, the next caller of those addresses
// is admitted, and the accept loop gets only that one.
TEST_F(Unclaimed, SessionsNotTakenFromTheQueueWithinTenSecondsGiveTheirSlotsBack) {
  std::vector<std::unique_ptr<FakeSocket>> callers;
  for (int a = 0; a < 8; ++a) {
    const std::string ip = "127.0.6." + std::to_string(a + 1);
    callers.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    for (std::uint64_t k = 0; k < kMaxSessionsPerIp; ++k) ASSERT_TRUE(hello(*callers.back(), 100 + a * 10 + k));
  }
  ASSERT_EQ(table_size(), kMaxSessionsWithIp);
  FakeSocket again("127.0.6.1");  // an address that holds its eight
  EXPECT_TRUE(refused(again, 200));
  clock.advance(kUnclaimedSessionLimit - std::chrono::milliseconds(1));
  EXPECT_TRUE(refused(again, 201));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(hello(again, 202));
  EXPECT_EQ(table_size(), 1u);
  auto taken = run(rt, n->next_incoming());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id(), 202u);
}

// The host's connection task takes each session in and waits for the
// caller's authentication; one not accepted within the deadline is
// released, and its slot goes back.
TEST_F(Unclaimed, ACallerTheHostDidNotAcceptInTimeIsReleased) {
  FakeSocket caller("127.0.7.1");
  std::vector<Session> taken;
  for (std::uint64_t k = 0; k < kMaxSessionsPerIp; ++k) {
    ASSERT_TRUE(hello(caller, 300 + k));
    auto s = run(rt, n->next_incoming());
    ASSERT_TRUE(s);
    taken.push_back(std::move(*s));
  }
  EXPECT_TRUE(refused(caller, 310));
  runtime::Notify accepted_first;
  std::vector<std::future<bool>> tasks;
  for (auto& s : taken) {
    tasks.push_back(asio::co_spawn(runtime::executor(rt), accept_or_release(s, clock, accepted_first),
                                   asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() >= taken.size(); }));
  accepted_first.notify_one();  // one caller authenticates in time
  clock.advance(kHostAuthDeadline);
  int accepted = 0;
  for (auto& t : tasks) {
    ASSERT_EQ(t.wait_for(kWaitLimit), std::future_status::ready);
    accepted += t.get() ? 1 : 0;
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(table_size(), 1u);  // seven slots back, though the handles still stand
  for (auto& s : taken) {
    if (s.path()) continue;
    EXPECT_FALSE(run(rt, s.send_message(Bytes{1})));
    EXPECT_FALSE(recv_within(rt, s));
  }
  EXPECT_TRUE(hello(caller, 311));
}

// Eight callers' addresses fill the cap with sessions nobody reads. A caller
// from a ninth address is answered at once; its session goes in and the
// oldest unread session of the caller that holds the most goes, so the cap
// stays as it was. A session that has been read from is never the one that
// goes, and the reserve takes at most eight newcomers while nothing can go.
TEST_F(Unclaimed, ANewcomerGetsInWhileTheCapIsFullAndTheOldestUnreadSessionGoes) {
  std::vector<std::unique_ptr<FakeSocket>> callers;
  for (int a = 0; a < 8; ++a) {
    const std::string ip = "127.0.8." + std::to_string(a + 1);
    callers.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    // The first address holds one less, so the second holds the most.
    const std::uint64_t count = a == 0 ? kMaxSessionsPerIp - 1 : kMaxSessionsPerIp;
    for (std::uint64_t k = 0; k < count; ++k) ASSERT_TRUE(hello(*callers.back(), 500 + a * 10 + k));
  }
  FakeSocket ninth("127.0.8.20");
  ASSERT_TRUE(hello(ninth, 590));
  ASSERT_EQ(table_size(), kMaxSessionsWithIp);  // 63 and the ninth's first: no one went
  FakeSocket tenth("127.0.8.21");
  ASSERT_TRUE(hello(tenth, 600));
  EXPECT_EQ(table_size(), kMaxSessionsWithIp);
  auto live = [&](std::uint64_t id) {
    return run(rt, [&]() -> asio::awaitable<bool> {
      auto state = co_await lock_state(core_of(*n));
      co_return state->sessions.contains(id);
    }());
  };
  // 127.0.8.2's oldest; the sessions are taken in the order they came.
  EXPECT_FALSE(live(510));
  EXPECT_TRUE(live(511));
  EXPECT_TRUE(live(500));
  EXPECT_TRUE(live(590));
  EXPECT_TRUE(live(600));

  // Every session read from: nothing can go, and the reserve fills.
  std::vector<Session> read;
  for (std::size_t i = 0; i < kMaxSessionsWithIp; ++i) {
    auto s = run(rt, n->next_incoming());
    ASSERT_TRUE(s);
    read.push_back(std::move(*s));
  }
  for (Session& s : read) {
    // A payload of its own, read by the holder.
    auto route = core_of(*n).state.sessions.route(s.id());
    ASSERT_TRUE(route && route->queue);
    ASSERT_EQ(route->queue->push(Bytes{1}), Pushed::queued);
    ASSERT_TRUE(s.try_recv());
  }
  std::vector<std::unique_ptr<FakeSocket>> newcomers;
  for (std::size_t k = 0; k < kNewcomerReserve; ++k) {
    const std::string ip = "127.0.9." + std::to_string(k + 1);
    newcomers.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    ASSERT_TRUE(hello(*newcomers.back(), 700 + k)) << k;
  }
  EXPECT_EQ(table_size(), kMaxSessionsWithIp + kNewcomerReserve);
  for (Session& s : read) EXPECT_TRUE(live(s.id())) << s.id();
  FakeSocket one_more("127.0.9.100");
  EXPECT_TRUE(refused(one_more, 800));
}

// The host has taken one session from the queue, so the queue has room when
// a newcomer makes another session go: the one that went is still queued,
// and the accept loop must never get it (its entry is gone).
TEST_F(Unclaimed, ASessionThatWentWhileQueuedIsNeverHandedOut) {
  std::vector<std::unique_ptr<FakeSocket>> callers;
  for (int a = 0; a < 8; ++a) {
    const std::string ip = "127.0.11." + std::to_string(a + 1);
    callers.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    const std::uint64_t count = a == 0 ? kMaxSessionsPerIp - 1 : kMaxSessionsPerIp;
    for (std::uint64_t k = 0; k < count; ++k) ASSERT_TRUE(hello(*callers.back(), 1000 + a * 10 + k));
  }
  FakeSocket ninth("127.0.11.20");
  ASSERT_TRUE(hello(ninth, 1090));
  auto first = run(rt, n->next_incoming());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 1000u);
  FakeSocket tenth("127.0.11.21");
  ASSERT_TRUE(hello(tenth, 1100));  // 127.0.11.2's oldest (1010) goes
  ASSERT_EQ(table_size(), kMaxSessionsWithIp);
  // Every session handed out has its entry; 1010 never comes.
  for (std::size_t i = 1; i < kMaxSessionsWithIp; ++i) {
    auto s = run(rt, n->next_incoming());
    ASSERT_TRUE(s);
    EXPECT_NE(s->id(), 1010u);
    EXPECT_TRUE(core_of(*n).state.sessions.route(s->id())) << s->id();
  }
}

// A caller taken in by the host (release_admission) no longer counts toward
// the caps: a ninth session from its address gets in, and the session goes
// on as before.
TEST_F(Unclaimed, SessionsOfCallersTakenInLeaveTheirSlots) {
  FakeSocket caller("127.0.10.1");
  std::vector<Session> taken;
  for (std::uint64_t k = 0; k < kMaxSessionsPerIp; ++k) {
    ASSERT_TRUE(hello(caller, 900 + k));
    auto s = run(rt, n->next_incoming());
    ASSERT_TRUE(s);
    taken.push_back(std::move(*s));
  }
  EXPECT_TRUE(refused(caller, 910));
  taken.front().release_admission();
  EXPECT_TRUE(hello(caller, 911));
  EXPECT_TRUE(taken.front().path());  // still live
  EXPECT_TRUE(refused(caller, 912));
}

// ---- relayed callers ----

class RelayedCallers : public FakeRelayTest {
 protected:
  void SetUp() override {
    node = make_node(fake.addr());
    proto::RelayToken token{};
    token.fill(7);
    registered(21, token);
  }
  struct Counted {
    std::size_t relayed = 0;
    std::size_t direct = 0;
  };
  // The sessions that count for admission, by route.
  Counted sessions() {
    return run(rt, [&]() -> asio::awaitable<Counted> {
      auto state = co_await lock_state(core_of(*node));
      Counted c;
      state->sessions.for_each([&](std::uint64_t, const SessionEntry& e) {
        if (e.canonical_ip) ++(e.relayed ? c.relayed : c.direct);
      });
      co_return c;
    }());
  }
  // A caller's hello through the relay, seen by the relay at `observed`
  // (on loopback, so the punches that follow stay on this machine).
  void incoming(std::uint64_t session, std::array<std::uint8_t, 4> observed) {
    proto::Salt salt{};
    salt.fill(static_cast<std::uint8_t>(session));
    const Bytes hello = proto::peer_blob::build(public_of(5), salt, {});
    send_frame(proto::Incoming{.from = 4, .from_addr = proto::SocketV4{observed, 40000}, .session = session,
                               .hello = hello});
  }
  // Every handshake sent so far (through the relay or straight) handled to its end.
  void handshakes_done() {
    ASSERT_TRUE(eventually([&] {
      const auto c = core_of(*node).handshakes.counts();
      return c.queued + c.over_budget + c.overflow == sent && c.finished == c.queued;
    })) << core_of(*node).handshakes.counts().queued << " queued, " << core_of(*node).handshakes.counts().finished
        << " finished, " << core_of(*node).handshakes.counts().over_budget << " over budget\n" << logs.dump();
  }
  std::uint64_t sent = 0;
  log::CaptureSink logs;
};

// Two hundred callers' hellos through the relay for one address take that
// address's share only; from two hundred addresses they take half of the
// cap; direct callers still get the other half.
TEST_F(RelayedCallers, ObeyThePerAddressRuleAndTakeAtMostHalfTheCap) {
  for (std::uint64_t i = 0; i < 200; ++i, ++sent) incoming(1000 + i, {127, 0, 2, 7});
  handshakes_done();
  EXPECT_EQ(sessions().relayed, kMaxSessionsPerIp);
  EXPECT_TRUE(logs.contains(log::Level::Debug, kHandlersLogTarget, kOverCapLog, {{"from", "127.0.2.7:40000"}}));

  clock.advance(std::chrono::seconds(2));  // the relayed budget fills again
  for (std::uint64_t i = 0; i < 100; ++i, ++sent) incoming(2000 + i, {127, 0, 3, std::uint8_t(i + 1)});
  handshakes_done();
  EXPECT_EQ(sessions().relayed, kMaxRelayedSessions);

  // The direct half: eight callers from each of four addresses, all answered.
  std::vector<std::unique_ptr<FakeSocket>> callers;
  for (int a = 0; a < 4; ++a) {
    const std::string ip = "127.0.4." + std::to_string(a + 1);
    callers.push_back(std::make_unique<FakeSocket>(ip.c_str()));
    for (std::uint64_t k = 0; k < kMaxSessionsPerIp; ++k) {
      const std::uint64_t session = 3000 + a * 100 + k;
      callers.back()->send(node->local_addr(), make_hello(session, 4, std::nullopt).datagram);
      ++sent;
      auto answer = callers.back()->receive();
      ASSERT_TRUE(answer) << session;
      EXPECT_EQ(answer->size(), 76u);
      for (int p = 0; p < 4; ++p) ASSERT_TRUE(callers.back()->receive());  // the punches
    }
  }
  EXPECT_EQ(sessions().direct, kMaxSessionsWithIp - kMaxRelayedSessions);
  // The cap is full now, for both routes.
  FakeSocket late("127.0.4.1");  // an address that holds sessions
  late.send(node->local_addr(), make_hello(4000, 4, std::nullopt).datagram);
  ++sent;
  EXPECT_FALSE(late.receive(kQuiet));
  incoming(4001, {127, 0, 5, 1});  // a newcomer, but the relayed half is full
  ++sent;
  handshakes_done();
  EXPECT_EQ(sessions().relayed, kMaxRelayedSessions);
  // A direct caller that holds nothing still gets in, past the cap.
  FakeSocket newcomer("127.0.4.9");
  newcomer.send(node->local_addr(), make_hello(4002, 4, std::nullopt).datagram);
  ++sent;
  auto answer = newcomer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 76u);
}

}  // namespace
}  // namespace kestrune::core::connection

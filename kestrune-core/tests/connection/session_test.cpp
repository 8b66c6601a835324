// Sessions between two nodes on loopback and against stand-in peers and a
// stand-in relay: sequence numbers, routes, rekey crossover, the guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "common/testing/proc.hpp"
#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/session_table.hpp"
#include "kestrune-core/connection/dispatch.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/connection/inbox.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using crypto::Role;

class Sessions : public SessionFixture {
 protected:

  Result<void, ConnectError> send(Session& s, std::string_view payload) {
    return run(rt, s.send_message(text(payload)));
  }
  // Decodes a Data datagram and opens it with `opener`.
  static std::pair<std::uint64_t, Bytes> open_data(ByteView datagram, const crypto::SessionCipher& opener) {
    auto msg = proto::decode_peer_msg(datagram);
    EXPECT_TRUE(msg);
    const auto& data = std::get<proto::Data>(msg.value());
    Bytes plain(data.payload.begin(), data.payload.end());
    EXPECT_TRUE(crypto::open(opener, data.seq, plain));
    return {data.seq, plain};
  }
  void set_registration(Node& node, std::uint32_t id, const proto::RelayToken& token) {
    with_registration(core_of(node), [&](Registration& reg) {
      reg.relay_id = id;
      reg.token = token;
    });
  }
  bool has_entry(Node& node, std::uint64_t id) {
    return run(rt, [&]() -> asio::awaitable<bool> {
      auto state = co_await lock_state(core_of(node));
      co_return state->sessions.contains(id);
    }());
  }
};

TEST_F(Sessions, TwoNodesExchangePayloadsInOrder) {
  auto a = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  Session sa = install(rt, *a, 100, session_to(b->local_addr(), keys.cipher(Role::Initiator, clock)));
  Session sb = install(rt, *b, 100, session_to(a->local_addr(), keys.cipher(Role::Responder, clock)));
  for (auto p : {"one", "two", "three"}) ASSERT_TRUE(send(sa, p));
  for (auto p : {"one", "two", "three"}) EXPECT_EQ(recv_within(rt, sb), text(p));
  ASSERT_TRUE(send(sb, "back"));
  EXPECT_EQ(recv_within(rt, sa), text("back"));
}

TEST_F(Sessions, FirstPayloadsCarrySequenceNumbersZeroOneTwo) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 41, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  auto opener = keys.cipher(Role::Responder, clock);
  for (auto p : {"a", "b", "c"}) ASSERT_TRUE(send(s, p));
  std::uint64_t expected = 0;
  for (auto p : {"a", "b", "c"}) {
    auto dg = peer.receive();
    ASSERT_TRUE(dg);
    auto msg = proto::decode_peer_msg(*dg);
    ASSERT_TRUE(msg);
    EXPECT_EQ(std::get<proto::Data>(msg.value()).session, 41u);
    auto [seq, plain] = open_data(*dg, *opener);
    EXPECT_EQ(seq, expected++);
    EXPECT_EQ(plain, text(p));
  }
}

TEST_F(Sessions, ConcurrentSendsTakeDistinctNumbers) {
  constexpr int kSends = 40;
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 42, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  std::vector<std::future<std::optional<Result<void, ConnectError>>>> sends;
  for (int i = 0; i < kSends; ++i)
    sends.push_back(asio::co_spawn(runtime::executor(rt), as_optional(s.send_message(text("x"))), asio::use_future));
  for (auto& f : sends) {
    ASSERT_EQ(f.wait_for(kWaitLimit), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r && *r);
  }
  auto opener = keys.cipher(Role::Responder, clock);
  std::set<std::uint64_t> seqs;
  for (int i = 0; i < kSends; ++i) {
    auto dg = peer.receive();
    ASSERT_TRUE(dg);
    seqs.insert(open_data(*dg, *opener).first);
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kSends));
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kSends - 1));
}

TEST_F(Sessions, ReplaysUnknownIdsAndJunkAreDroppedWithoutALogLine) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 5, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto sealer = keys.cipher(Role::Initiator, clock);
  log::CaptureSink cap;
  const Bytes d0 = data_datagram(5, 0, *sealer, text("p0"));
  Bytes tampered = data_datagram(5, 7, *sealer, text("bad"));
  tampered.back() ^= 1;
  const Bytes junk[] = {
      d0,
      d0,                                              // replay
      data_datagram(6, 1, *sealer, text("unknown")),  // no such session
      {1, 2, 3},                                       // undecodable
      {9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},            // unknown variant
      proto::encode_peer_msg(proto::PeerReserved{.session = 5}),
      tampered,
      data_datagram(5, 1, *sealer, text("p1")),
  };
  for (const auto& d : junk) peer.send(node->local_addr(), d);
  EXPECT_EQ(recv_within(rt, s), text("p0"));
  EXPECT_EQ(recv_within(rt, s), text("p1"));
  EXPECT_FALSE(s.try_recv());
  EXPECT_TRUE(cap.of_target(kHandlersLogTarget).empty());
  EXPECT_TRUE(cap.of_target(kNodeLogTarget).empty());
  EXPECT_TRUE(peer.nothing_pending());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

using kestrune::testing::resident_bytes;

// A peer that holds a session floods it with Data nobody reads (three times
// the session's bound in bytes): the session queues up to its bound and no
// further, the reader still gets every payload before the bound in order,
// the rest are dropped and counted, and the drops are reported at most once
// a second. The flood goes out in small batches, each taken by the node
// before the next, so no socket buffer on the way drops any of it.
TEST_F(Sessions, AFloodOfDataQueuesOnlyUpToTheSessionsBound) {
  runtime::ManualClock node_clock{clock};
  auto bound = Node::bind("flood-test", {}, SocketAddress::loopback_v4(0), relay.addr(), identity_of(4),
                          NetworkMode::Auto, NodeContext{.runtime = &rt, .clock = &node_clock});
  ASSERT_TRUE(bound);
  auto node = bound.value();
  Session s = install(rt, *node, 77, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto route = core_of(*node).state.sessions.route(77);
  ASSERT_TRUE(route && route->queue);
  const auto& queue = *route->queue;
  auto sealer = keys.cipher(Role::Initiator, clock);
  log::CaptureSink cap;
  constexpr std::size_t kPayload = 4000;
  const std::size_t fit = kInboxBound.bytes / kPayload;  // the byte bound comes first here
  ASSERT_LT(fit, kInboxBound.payloads);
  const std::size_t flood = 3 * fit;
  constexpr std::size_t kBatch = 16;
  auto datagram = [&](std::uint64_t seq) {
    Bytes plain(kPayload, 0x5a);
    plain[0] = static_cast<std::uint8_t>(seq & 0xff);
    plain[1] = static_cast<std::uint8_t>(seq >> 8);
    return data_datagram(77, seq, *sealer, plain);
  };
  const std::size_t before = resident_bytes();
  std::uint64_t sent = 0;
  while (sent < flood) {
    for (std::size_t k = 0; k < kBatch && sent < flood; ++k) peer.send(node->local_addr(), datagram(sent++));
    ASSERT_TRUE(eventually([&] { return queue.queued() + queue.dropped() == sent; }))
        << "taken " << queue.queued() + queue.dropped() << " of " << sent;
  }
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_EQ(queue.queued(), fit);
  EXPECT_EQ(queue.dropped(), flood - fit);
  // The bound itself plus the allocator's share, far below the flood's 3x.
  // The address sanitizer keeps every freed buffer in its quarantine, so the
  // process grows by the flood whatever the queue holds; the counts above
  // still show the bound there.
  if (!kAddressSanitizer) {
    EXPECT_LT(grown, kInboxBound.bytes + (std::size_t{8} << 20)) << grown;
  }
  // One report so far: the clock has not moved.
  EXPECT_EQ(cap.count(log::Level::Warn, kHandlersLogTarget, kInboxFullLog), 1u) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kInboxFullLog, {{"session", "77"}, {"dropped", "1"}}));
  // A second later, the next drop reports every drop since.
  node_clock.advance(kInboxDropReportInterval);
  peer.send(node->local_addr(), datagram(sent++));
  ASSERT_TRUE(eventually([&] { return queue.dropped() == flood - fit + 1; }));
  const std::string since = std::to_string(flood - fit);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kInboxFullLog, {{"session", "77"}, {"dropped", since}}))
      << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Warn, kHandlersLogTarget, kInboxFullLog), 2u);
  // The reader gets every payload before the bound, in order, then room again.
  for (std::size_t i = 0; i < fit; ++i) {
    auto p = s.try_recv();
    ASSERT_TRUE(p) << i;
    ASSERT_EQ(p->size(), kPayload);
    ASSERT_EQ((*p)[0] | ((*p)[1] << 8), static_cast<int>(i & 0xffff)) << i;
  }
  EXPECT_FALSE(s.try_recv().has_value());
  peer.send(node->local_addr(), datagram(sent++));
  auto after = recv_within(rt, s);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0] | ((*after)[1] << 8), static_cast<int>((sent - 1) & 0xffff));
}

// A session made from a Hello, not yet taken in by the host: its flood stops
// at the smaller bound, the node's shared budget holds what it queued, and
// the drops are counted and reported as any session's. Once the host takes
// the caller in, the session's queue gives its bytes back to the budget and
// takes payloads up to the bound of a session of its own.
TEST_F(Sessions, ASessionNotYetTakenInQueuesUpToItsSmallerBoundThenItsOwn) {
  auto node = bind_node(rt, relay.addr());
  NewSession fresh = session_to(peer.addr(), keys.cipher(Role::Responder, clock));
  fresh.awaits_host = true;
  Session s = install(rt, *node, 78, std::move(fresh));
  auto route = core_of(*node).state.sessions.route(78);
  ASSERT_TRUE(route && route->queue);
  const auto& queue = *route->queue;
  const InboxBudget& budget = *core_of(*node).unaccepted;
  auto sealer = keys.cipher(Role::Initiator, clock);
  log::CaptureSink cap;
  constexpr std::size_t kPayload = 4000;
  std::uint64_t sent = 0;
  // A few at a time, each batch taken by the node before the next.
  auto flood = [&](std::size_t count) {
    for (std::size_t i = 0; i < count;) {
      for (std::size_t k = 0; k < 16 && i < count; ++k, ++i)
        peer.send(node->local_addr(), data_datagram(78, sent++, *sealer, Bytes(kPayload, 0x5a)));
      ASSERT_TRUE(eventually([&] { return queue.queued() + queue.dropped() == sent; }));
    }
  };
  const std::size_t fit = kUnacceptedInboxBound.bytes / kPayload;
  flood(fit + 40);
  EXPECT_EQ(queue.queued(), fit);
  EXPECT_EQ(queue.dropped(), 40u);
  EXPECT_EQ(budget.used(), fit * kPayload);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kInboxFullLog, {{"session", "78"}}));
  EXPECT_TRUE(cap.find(log::Level::Warn, kHandlersLogTarget, kInboxFullLog)->outside);

  s.release_admission();
  EXPECT_EQ(budget.used(), 0u);
  flood(2 * fit);
  EXPECT_EQ(queue.queued(), 3 * fit);
  EXPECT_EQ(queue.dropped(), 40u);
  EXPECT_EQ(budget.used(), 0u);
  for (std::size_t i = 0; i < 3 * fit; ++i) ASSERT_TRUE(s.try_recv()) << i;
  EXPECT_EQ(budget.used(), 0u);
}

// A task that waits for its session's next payload in a race against a
// deadline (as the host waits for a first message) holds the session, and
// the session the node: a runtime destroyed under it lets all of them go.
TEST_F(Sessions, ARuntimeDestroyedUnderAWaitingSessionLetsTheNodeGo) {
  std::weak_ptr<Node> watched;
  {
    runtime::ManualClock task_clock{clock};  // outlives the runtime and its parked timer
    runtime::Runtime own{2, 1};
    auto node = bind_node(own, relay.addr());
    watched = node;
    Session s = install(own, *node, 79, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
    auto route = core_of(*node).state.sessions.route(79);
    ASSERT_TRUE(route && route->queue);
    std::shared_ptr<InboxWriter> writer = route->queue;
    route.reset();
    runtime::spawn(
        runtime::executor(own),
        [](Session held, runtime::Clock& c) -> asio::awaitable<void> {
          auto got = co_await runtime::with_timeout(c, std::chrono::hours(1), held.recv());
          (void)got;
        }(std::move(s), task_clock),
        "waiting reader");
    ASSERT_TRUE(eventually([&] { return writer->readers_waiting() == 1 && task_clock.pending_timers() == 1; }));
    writer.reset();
    node.reset();
    EXPECT_FALSE(watched.expired());  // the waiting task holds it
  }
  EXPECT_TRUE(watched.expired());
}

TEST_F(Sessions, DataForAnEntryWithoutQueueIsOpenedButNotDelivered) {
  auto node = bind_node(rt, relay.addr());
  auto queueless = keys.cipher(Role::Responder, clock);
  run(rt, [&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*node));
    state->sessions.insert(8, SessionEntry{.peer_addr = peer.addr(), .cipher = queueless});
  }());
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto sealer = keys.cipher(Role::Initiator, clock);
  peer.send(node->local_addr(), data_datagram(8, 3, *sealer, text("nowhere")));
  peer.send(node->local_addr(), data_datagram(9, 0, *sealer, text("here")));
  EXPECT_EQ(recv_within(rt, s), text("here"));
  // Opened: its number is now taken in the session's window.
  EXPECT_FALSE(queueless->replay_window()->accept(3));
}

class PunchAnswers : public Sessions, public ::testing::WithParamInterface<NetworkMode> {};

TEST_P(PunchAnswers, AnsweredUnlessRelayOnly) {
  const bool answered = GetParam() != NetworkMode::RelayOnly;
  auto node = bind_node(rt, relay.addr(), GetParam());
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto viewer = keys.cipher(Role::Initiator, clock);
  peer.send(node->local_addr(), proto::encode_punch(9, 4));
  peer.send(node->local_addr(),
            proto::encode_punch_signed(9, 5, crypto::seal_empty(*viewer, crypto::PunchKind::Punch, 5)));
  peer.send(node->local_addr(), proto::encode_punch_ack(9, 6));
  peer.send(node->local_addr(), data_datagram(9, 0, *viewer, text("sync")));
  EXPECT_EQ(recv_within(rt, s), text("sync"));
  if (!answered) {
    EXPECT_TRUE(peer.nothing_pending());
    return;
  }
  auto ack = peer.receive();
  ASSERT_TRUE(ack);
  const auto expected_ack = proto::encode_punch_ack(9, 4);
  EXPECT_EQ(*ack, Bytes(expected_ack.begin(), expected_ack.end()));
  auto signed_ack = peer.receive();
  ASSERT_TRUE(signed_ack);
  ASSERT_EQ(signed_ack->size(), 32u);
  auto msg = proto::decode_peer_msg(*signed_ack);
  ASSERT_TRUE(msg);
  const auto& psa = std::get<proto::PunchAckSigned>(msg.value());
  EXPECT_EQ(psa.session, 9u);
  EXPECT_EQ(psa.seq, 5u);
  EXPECT_TRUE(crypto::verify_empty(*viewer, crypto::PunchKind::PunchAck, 5, psa.tag));
  EXPECT_TRUE(peer.nothing_pending());  // a PunchAck gets no reply
}

INSTANTIATE_TEST_SUITE_P(Modes, PunchAnswers,
                         ::testing::Values(NetworkMode::Auto, NetworkMode::P2pOnly, NetworkMode::RelayOnly));

TEST_F(Sessions, PunchIsAnsweredForALiveSessionOrAnOpenPendingConnectOnly) {
  auto node = bind_node(rt, relay.addr());
  run(rt, [&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*node));
    state->pending.emplace(11, PendingConnect{});
    state->pending.emplace(13, PendingConnect{.open = false});
  }());
  peer.send(node->local_addr(), proto::encode_punch(12, 1));  // unknown
  peer.send(node->local_addr(), proto::encode_punch(13, 1));  // pending, no longer open
  peer.send(node->local_addr(), proto::encode_punch(11, 2));  // open pending connect
  auto ack = peer.receive();
  ASSERT_TRUE(ack);
  const auto expected = proto::encode_punch_ack(11, 2);
  EXPECT_EQ(*ack, Bytes(expected.begin(), expected.end()));
  EXPECT_TRUE(peer.nothing_pending());
}

TEST_F(Sessions, SignedPunchNeedsTheSessionKeyAndOldKeyLastsOnlyItsGrace) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto viewer = keys.cipher(Role::Initiator, clock);
  SessionKeys other;
  other.i2r.fill(0x44);
  auto stranger = other.cipher(Role::Initiator, clock);
  const auto good = proto::encode_punch_signed(9, 5, crypto::seal_empty(*viewer, crypto::PunchKind::Punch, 5));
  const auto sync_ack = proto::encode_punch_ack(9, 1);

  peer.send(node->local_addr(),
            proto::encode_punch_signed(9, 5, crypto::seal_empty(*stranger, crypto::PunchKind::Punch, 5)));
  peer.send(node->local_addr(), proto::encode_punch(9, 1));
  EXPECT_EQ(peer.receive(), Bytes(sync_ack.begin(), sync_ack.end()));  // the bad tag got nothing

  run(rt, s.rekey(text("cpace")));
  peer.send(node->local_addr(), good);  // old key, within its grace
  auto answer = peer.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 32u);

  clock.advance(crypto::kPreviousKeyGrace + std::chrono::seconds(1));
  peer.send(node->local_addr(), good);
  peer.send(node->local_addr(), proto::encode_punch(9, 1));
  EXPECT_EQ(peer.receive(), Bytes(sync_ack.begin(), sync_ack.end()));
}

TEST_F(Sessions, HelloInRelayOnlyModeLogsOnceAndSendsNothing) {
  auto node = bind_node(rt, relay.addr(), NetworkMode::RelayOnly);
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto viewer = keys.cipher(Role::Initiator, clock);
  log::CaptureSink cap;
  peer.send(node->local_addr(), proto::encode_hello(77, {}, {}));
  peer.send(node->local_addr(), data_datagram(9, 0, *viewer, text("sync")));
  EXPECT_EQ(recv_within(rt, s), text("sync"));
  EXPECT_EQ(cap.count(log::Level::Debug, kHandlersLogTarget, kHelloRefusedRelayOnly), 1u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kHandlersLogTarget, kHelloRefusedRelayOnly,
                           {{"session", std::uint64_t{77}}, {"from", peer.addr().to_string()}}));
  EXPECT_TRUE(peer.nothing_pending());
}

TEST_F(Sessions, RelayedSendWrapsDataInForwardAndAFailedSendConsumesItsNumber) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 61, session_to(peer.addr(), keys.cipher(Role::Initiator, clock), true));
  auto failed = send(s, "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(connect_error_text(failed.error()), kNotRegisteredText);

  proto::RelayToken token;
  token.fill(0xAB);
  set_registration(*node, 77, token);
  ASSERT_TRUE(send(s, "via relay"));
  auto dg = relay.receive();
  ASSERT_TRUE(dg);
  auto request = proto::decode_relay_request(*dg);
  ASSERT_TRUE(request);
  const auto* forward = std::get_if<proto::Forward>(&request.value());
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->id, 77u);
  EXPECT_EQ(forward->token, token);
  EXPECT_EQ(forward->session, 61u);
  auto [seq, plain] = open_data(forward->data, *keys.cipher(Role::Responder, clock));
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(plain, text("via relay"));
  EXPECT_TRUE(peer.nothing_pending());  // the peer's own address is not used
}

TEST_F(Sessions, RelayFramesComeOnlyFromTheRelaysExactAddress) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto viewer = keys.cipher(Role::Initiator, clock);
  const Bytes d0 = data_datagram(9, 0, *viewer, text("relayed"));
  const auto punch = proto::encode_punch(9, 3);
  relay.send(node->local_addr(), proto::encode_relay_frame(proto::Relayed{.session = 9, .data = d0}));
  // Only Data travels inside Relayed: a punch there is not answered.
  relay.send(node->local_addr(), proto::encode_relay_frame(proto::Relayed{.session = 9, .data = punch}));
  // From the relay's address a peer message is not one.
  relay.send(node->local_addr(), data_datagram(9, 1, *viewer, text("not a peer message")));
  // Same IP, another port: a peer.
  peer.send(node->local_addr(), data_datagram(9, 2, *viewer, text("direct")));
  EXPECT_EQ(recv_within(rt, s), text("relayed"));
  EXPECT_EQ(recv_within(rt, s), text("direct"));
  EXPECT_FALSE(s.try_recv());
  EXPECT_TRUE(relay.nothing_pending());
}

TEST_F(Sessions, RekeyCrossover) {
  auto viewer_node = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto host_node = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  Session viewer = install(rt, *viewer_node, 300,
                           session_to(host_node->local_addr(), keys.cipher(Role::Initiator, clock), false, keys.hash));
  Session host = install(rt, *host_node, 300,
                         session_to(viewer_node->local_addr(), keys.cipher(Role::Responder, clock), false, keys.hash));
  const Bytes extra = text("cpace session key");
  EXPECT_EQ(run(rt, viewer.channel_binding()), keys.hash);
  EXPECT_EQ(run(rt, viewer.version()), 6);

  // The confirm goes out under the old keys; the viewer switches with it.
  ASSERT_TRUE(run(rt, viewer.send_and_rekey(text("confirm"), extra)));
  EXPECT_EQ(recv_within(rt, host), text("confirm"));
  EXPECT_FALSE(run(rt, viewer.channel_binding()));

  // New keys before the host switched: dropped, no early acceptance. The
  // old-key payload behind it shows that the host has handled it.
  auto old_viewer = keys.cipher(Role::Initiator, clock);
  ASSERT_TRUE(send(viewer, "early"));
  // The node's send queue lets it out once the sending task has yielded; the
  // old-key payload from another socket must not overtake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.send(host_node->local_addr(), data_datagram(300, 50, *old_viewer, text("behind")));
  EXPECT_EQ(recv_within(rt, host), text("behind"));
  run(rt, host.rekey(extra));
  ASSERT_TRUE(send(viewer, "after"));
  EXPECT_EQ(recv_within(rt, host), text("after"));
  ASSERT_TRUE(send(host, "ok"));
  EXPECT_EQ(recv_within(rt, viewer), text("ok"));

  // Old keys still open at the host during the grace period only.
  peer.send(host_node->local_addr(), data_datagram(300, 100, *old_viewer, text("late")));
  EXPECT_EQ(recv_within(rt, host), text("late"));
  clock.advance(crypto::kPreviousKeyGrace + std::chrono::seconds(1));
  peer.send(host_node->local_addr(), data_datagram(300, 101, *old_viewer, text("stale")));

  // A second rekey changes nothing.
  ASSERT_TRUE(run(rt, viewer.send_and_rekey(text("again"), text("other"))));
  EXPECT_EQ(recv_within(rt, host), text("again"));
  EXPECT_FALSE(host.try_recv());
  EXPECT_FALSE(run(rt, host.channel_binding()));
}

TEST_F(Sessions, DroppedHandleRemovesItsEntryButSparesANewerOne) {
  auto node = bind_node(rt, relay.addr());
  {
    Session s = install(rt, *node, 20, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
    EXPECT_TRUE(has_entry(*node, 20));
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (has_entry(*node, 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(has_entry(*node, 20));

  // Hold the lock so the removal has to wait, then store a newer session.
  std::optional<Session> old_handle = install(rt, *node, 21, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  StateGuard guard = run(rt, lock_state(core_of(*node)));
  old_handle.reset();
  const auto queued = std::chrono::steady_clock::now() + kWaitLimit;
  while (core_of(*node).handshake_lock.waiting() == 0 && std::chrono::steady_clock::now() < queued)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(core_of(*node).handshake_lock.waiting(), 1u);
  Session newer = install_session(core_of(*node), *guard, 21, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  guard.unlock();
  // The lock is granted in arrival order: the removal has run by now.
  EXPECT_TRUE(has_entry(*node, 21));
  EXPECT_EQ(run(rt, newer.version()), 6);
}

TEST_F(Sessions, ReplacedHandleFindsNoEntry) {
  auto node = bind_node(rt, relay.addr());
  proto::PublicKey key;
  key.fill(5);
  NewSession first = session_to(peer.addr(), keys.cipher(Role::Initiator, clock));
  first.peer_key = key;
  Session old = install(rt, *node, 30, std::move(first));
  EXPECT_EQ(run(rt, old.peer_key()), key);
  EXPECT_EQ(run(rt, old.peer_addr()), peer.addr());
  Session current = install(rt, *node, 30, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));

  auto failed = send(old, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(connect_error_text(failed.error()), kDirectFailedText);
  EXPECT_EQ(run(rt, old.version()), 0);
  EXPECT_FALSE(run(rt, old.peer_key()));
  EXPECT_FALSE(run(rt, old.peer_addr()));
  EXPECT_FALSE(run(rt, old.channel_binding()));
  EXPECT_FALSE(recv_within(rt, old));  // its queue closed with the old entry
  run(rt, old.rekey(text("x")));       // no entry: nothing happens

  ASSERT_TRUE(send(current, "y"));
  auto [seq, plain] = open_data(*peer.receive(), *keys.cipher(Role::Responder, clock));
  EXPECT_EQ(seq, 0u);  // the newer entry has its own numbers
  EXPECT_EQ(plain, text("y"));
}

TEST_F(Sessions, IncomingQueueHoldsSixtyFourSessionsWithoutWaiting) {
  auto node = bind_node(rt, relay.addr());
  for (std::uint64_t id = 0; id < kIncomingCapacity; ++id)
    EXPECT_TRUE(offer_incoming(*node, install(rt, *node, id, session_to(peer.addr(), keys.cipher(Role::Responder, clock)))));
  EXPECT_FALSE(offer_incoming(*node, install(rt, *node, 999, session_to(peer.addr(), keys.cipher(Role::Responder, clock)))));
  for (std::uint64_t id = 0; id < kIncomingCapacity; ++id) {
    auto s = run(rt, node->next_incoming());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), id);
  }
}

TEST_F(Sessions, DroppingTheNodeWakesItsWatchers) {
  auto node = bind_node(rt, relay.addr());
  auto relay_id_changed = node->relay_id_changed();
  auto version_error = node->version_error();
  EXPECT_FALSE(run(rt, node->watch_relay_id()));
  node.reset();
  // Each keeps one stored wake-up, so a watcher that comes late still wakes.
  run(rt, relay_id_changed->notified());
  run(rt, version_error->notified());
}

TEST_F(Sessions, TwoWaitingReceiversEachGetAPayload) {
  // Two tasks waiting on one session's queue: each payload wakes one of them,
  // and neither stays asleep while a payload waits in the queue.
  auto a = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  Session sa = install(rt, *a, 110, session_to(b->local_addr(), keys.cipher(Role::Initiator, clock)));
  Session sb = install(rt, *b, 110, session_to(a->local_addr(), keys.cipher(Role::Responder, clock)));
  auto first = asio::co_spawn(runtime::executor(rt), as_optional(sb.recv()), asio::use_future);
  auto second = asio::co_spawn(runtime::executor(rt), as_optional(sb.recv()), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both park (a late one would find a payload: also fine)
  ASSERT_TRUE(send(sa, "one"));
  ASSERT_TRUE(send(sa, "two"));
  ASSERT_EQ(first.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kWaitLimit), std::future_status::ready);
  std::set<Bytes> got;
  for (auto* f : {&first, &second}) {
    auto v = f->get();
    ASSERT_TRUE(v && *v);
    got.insert(**v);
  }
  EXPECT_EQ(got, (std::set<Bytes>{text("one"), text("two")}));
}

// Facts are read, data is received and sent while another task holds the
// state lock and another thread the table's route lock in turn: none of it
// waits for a handshake.
TEST_F(Sessions, FactsDataAndSendsNeedNoneOfTheNodesLocks) {
  auto a = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  proto::PublicKey key;
  key.fill(9);
  NewSession fresh = session_to(b->local_addr(), keys.cipher(Role::Initiator, clock), false, keys.hash);
  fresh.peer_key = key;
  Session sa = install(rt, *a, 120, std::move(fresh));
  Session sb = install(rt, *b, 120, session_to(a->local_addr(), keys.cipher(Role::Responder, clock)));

  // Every lock of both nodes that a task can hold across a wait: the state
  // locks and the incoming-queue readers' locks.
  StateGuard held_a = run(rt, lock_state(core_of(*a)));
  StateGuard held_b = run(rt, lock_state(core_of(*b)));
  auto reader_a = asio::co_spawn(runtime::executor(rt), as_optional(a->next_incoming()), asio::use_future);
  auto reader_b = asio::co_spawn(runtime::executor(rt), as_optional(b->next_incoming()), asio::use_future);
  EXPECT_EQ(run(rt, sa.version()), 6);
  EXPECT_EQ(run(rt, sa.peer_key()), key);
  EXPECT_EQ(run(rt, sa.peer_addr()), b->local_addr());
  EXPECT_EQ(run(rt, sa.channel_binding()), keys.hash);
  EXPECT_FALSE(sa.relayed());
  ASSERT_TRUE(send(sa, "while locked"));
  EXPECT_EQ(recv_within(rt, sb), text("while locked"));

  // The route lock, held on a thread of its own: facts alone go on.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    auto routes = held_a->sessions.lock_routes();
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(run(rt, sa.version()), 6);
  EXPECT_EQ(run(rt, sa.peer_key()), key);
  EXPECT_EQ(sa.facts()->peer_addr, b->local_addr());
  release.set_value();
  holder.join();

  held_a.unlock();
  held_b.unlock();
  a->close_incoming();
  b->close_incoming();
  ASSERT_EQ(reader_a.wait_for(kWaitLimit), std::future_status::ready);
  ASSERT_EQ(reader_b.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(*reader_a.get());
  EXPECT_FALSE(*reader_b.get());
}

// Punches, punch answers (plain and signed) and the relay's PeerFound are
// handled under the handshake lock; a task holds it, as a long handshake
// would. The Data behind them (straight and through the relay) arrives at
// once and in order, a registration frame is taken in at once, and the held
// datagrams are handled, in their order, once the lock is free.
TEST_F(Sessions, DataBehindDatagramsThatWaitForTheHandshakeLockArrivesInOrder) {
  constexpr std::uint64_t kPayloads = 200;
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 9, session_to(peer.addr(), keys.cipher(Role::Responder, clock)));
  auto viewer = keys.cipher(Role::Initiator, clock);
  const Bytes blob(kMinPeerBlob, 0x5A);
  proto::RelayToken token;
  token.fill(0x3C);

  StateGuard held = run(rt, lock_state(core_of(*node)));
  peer.send(node->local_addr(), proto::encode_punch_ack(9, 1));
  peer.send(node->local_addr(),
            proto::encode_punch_ack_signed(9, 2, crypto::seal_empty(*viewer, crypto::PunchKind::PunchAck, 2)));
  relay.send(node->local_addr(), proto::encode_relay_frame(proto::PeerFound{
                                     .target = 4, .target_addr = to_proto(peer.addr()), .session = 77, .answer = blob}));
  peer.send(node->local_addr(), proto::encode_punch(9, 3));
  relay.send(node->local_addr(), proto::encode_relay_frame(proto::Registered{.id = 41, .token = token}));
  for (std::uint64_t seq = 0; seq < kPayloads; ++seq) {
    const Bytes d = data_datagram(9, seq, *viewer, text("p" + std::to_string(seq)));
    if (seq % 2 == 0) {
      peer.send(node->local_addr(), d);
    } else {
      relay.send(node->local_addr(), proto::encode_relay_frame(proto::Relayed{.session = 9, .data = d}));
    }
  }
  for (std::uint64_t seq = 0; seq < kPayloads; ++seq)
    ASSERT_EQ(recv_within(rt, s), text("p" + std::to_string(seq))) << "payload " << seq;
  EXPECT_EQ(relay_route(core_of(*node)), std::optional(std::pair{std::uint32_t{41}, token}));
  // Still held: the strand waits for the lock and the punch has no answer yet.
  EXPECT_EQ(core_of(*node).handshake_lock.waiting(), 1u);
  EXPECT_TRUE(peer.nothing_pending());

  held.unlock();
  const auto ack = proto::encode_punch_ack(9, 3);
  EXPECT_EQ(peer.receive(), Bytes(ack.begin(), ack.end()));
  EXPECT_TRUE(eventually([&] { return !core_of(*node).control.busy(); }));
  EXPECT_EQ(core_of(*node).control.dropped(), 0u);
  EXPECT_FALSE(s.try_recv());
}

// Four threads send on four sessions (two from each node, one over each of
// its sockets) while four readers take the payloads as they arrive. A
// socket drops datagrams once its receive queue is full (a kernel with the common 208 KiB socket buffer cap queues only about 330 of
// these datagrams), so a sender stays at most kWindow payloads ahead of its
// reader: no queue on the way ever fills, and every payload must arrive,
// exactly once and in order, whatever the scheduling.
TEST_F(Sessions, FourThreadsSendOnFourSessionsWhileDatagramsArriveOnBothSockets) {
  runtime::Runtime busy{4, 1};
  auto a = bind_node(busy, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(busy, relay.addr(), NetworkMode::Auto, 2);
  ASSERT_TRUE(has_socket6(core_of(*a)) && has_socket6(core_of(*b)));
  auto v6_of = [](const Node& n) { return SocketAddress::loopback_v6(local_addr6(core_of(n))->port); };
  struct Pair {
    std::optional<Session> from;
    std::optional<Session> to;
  };
  std::vector<Pair> pairs(4);
  for (std::uint64_t i = 0; i < 4; ++i) {
    Node& sender = i < 2 ? *a : *b;
    Node& receiver = i < 2 ? *b : *a;
    const SocketAddress to = i % 2 == 0 ? receiver.local_addr() : v6_of(receiver);
    const SocketAddress back = i % 2 == 0 ? sender.local_addr() : v6_of(sender);
    pairs[i].from = install(busy, sender, 500 + i, session_to(to, keys.cipher(Role::Initiator, clock)));
    pairs[i].to = install(busy, receiver, 500 + i, session_to(back, keys.cipher(Role::Responder, clock)));
  }
  constexpr int kMessages = 300;
  constexpr int kWindow = 32;
  // What a reader has taken, for its sender to wait on.
  struct Progress {
    std::mutex mu;
    std::condition_variable taken;
    int received = 0;
  };
  std::array<Progress, 4> progress;
  std::vector<std::vector<int>> seen(4, std::vector<int>(kMessages, 0));
  std::atomic<int> failures{0};
  std::atomic<int> out_of_order{0};
  // A task on the runtime, waited for at most kWaitLimit; none when it did not finish.
  auto within = [&busy]<class T>(asio::awaitable<T> task) -> std::optional<T> {
    auto fut = asio::co_spawn(runtime::executor(busy), as_optional(std::move(task)), asio::use_future);
    if (fut.wait_for(kWaitLimit) != std::future_status::ready) return std::nullopt;
    return std::move(*fut.get());
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Progress& p = progress[i];
      for (int m = 0; m < kMessages; ++m) {
        {
          std::unique_lock lock(p.mu);
          if (!p.taken.wait_for(lock, kWaitLimit, [&] { return m - p.received < kWindow; })) {
            ++failures;
            return;
          }
        }
        Bytes payload(200, static_cast<std::uint8_t>(i));
        payload[0] = static_cast<std::uint8_t>(m & 0xff);
        payload[1] = static_cast<std::uint8_t>(m >> 8);
        auto sent = within(pairs[i].from->send_message(std::move(payload)));
        if (!sent || !*sent) ++failures;
      }
    });
    threads.emplace_back([&, i] {
      Progress& p = progress[i];
      for (int n = 0; n < kMessages; ++n) {
        auto got = within(pairs[i].to->recv());
        if (!got || !*got || (*got)->size() != 200 || (**got)[2] != i) {
          ++failures;
          return;
        }
        const int m = (**got)[0] | ((**got)[1] << 8);
        if (m < kMessages) ++seen[i][m];
        if (m != n) ++out_of_order;  // one socket, one loop: in order
        std::scoped_lock lock(p.mu);
        ++p.received;
        p.taken.notify_one();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::count(seen[i].begin(), seen[i].end(), 1), kMessages);
  }
}

}  // namespace
}  // namespace kestrune::core::connection

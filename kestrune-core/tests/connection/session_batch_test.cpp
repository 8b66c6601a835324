// A session's batch send against the one-by-one send: the same datagrams,
// consecutive sequence numbers, the relay's wrapping, and where it stops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/support/node_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/connection/node_core.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;
using crypto::Role;

class SessionBatch : public SessionFixture {
 protected:

  BatchSent send_all(Session& s, const std::vector<PayloadPieces>& payloads) {
    return run(rt, s.send_messages(payloads));
  }
  std::vector<Bytes> receive(FakeSocket& from, std::size_t n) {
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < n; ++i) {
      auto d = from.receive();
      if (!d) break;
      got.push_back(std::move(*d));
    }
    return got;
  }
};

// The pieces of each payload, and the payloads joined as one-by-one sends take them.
struct Payloads {
  std::vector<Bytes> heads;
  std::vector<Bytes> bodies;
  std::vector<PayloadPieces> pieces() const {
    std::vector<PayloadPieces> out;
    for (std::size_t i = 0; i < heads.size(); ++i) out.push_back({heads[i], bodies[i]});
    return out;
  }
  Bytes joined(std::size_t i) const {
    Bytes b = heads[i];
    b.insert(b.end(), bodies[i].begin(), bodies[i].end());
    return b;
  }
};

Payloads mixed() {
  Payloads p;
  // A kind byte and a datagram, a whole packet in the body, a head alone,
  // an empty payload, one longer than a batch of the system call (70 in all).
  p.heads = {Bytes{1}, Bytes{}, text("head only"), Bytes{}};
  p.bodies = {Bytes(1200, 0x5A), text("whole packet"), Bytes{}, Bytes{}};
  for (int i = 0; i < 66; ++i) {
    p.heads.push_back(Bytes{2});
    p.bodies.push_back(text("n" + std::to_string(i)));
  }
  return p;
}

TEST_F(SessionBatch, SendsTheSameDatagramsAsOneByOneSends) {
  const Payloads p = mixed();
  const std::size_t n = p.heads.size();
  // Two nodes with equal sessions (same id, same keys, both at number 0):
  // one sends one by one, the other in one batch.
  FakeSocket single_peer;
  auto single_node = bind_node(rt, relay.addr());
  auto batch_node = bind_node(rt, relay.addr());
  Session single = install(rt, *single_node, 41, session_to(single_peer.addr(), keys.cipher(Role::Initiator, clock)));
  Session batch = install(rt, *batch_node, 41, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(run(rt, single.send_message(p.joined(i))));
  const BatchSent sent = send_all(batch, p.pieces());
  EXPECT_EQ(sent.sent, n);
  EXPECT_FALSE(sent.error);

  const auto expected = receive(single_peer, n);
  const auto got = receive(peer, n);
  ASSERT_EQ(expected.size(), n);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(SessionBatch, NumbersRunOnAcrossSingleAndBatchSendsAndAPeerNodeReadsThemInOrder) {
  auto a = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  Session sa = install(rt, *a, 100, session_to(b->local_addr(), keys.cipher(Role::Initiator, clock)));
  Session sb = install(rt, *b, 100, session_to(a->local_addr(), keys.cipher(Role::Responder, clock)));
  ASSERT_TRUE(run(rt, sa.send_message(text("first"))));
  const Bytes kind{7};
  const Bytes x = text("x");
  const Bytes y = text("y");
  EXPECT_EQ(send_all(sa, {{kind, x}, {kind, y}}).sent, 2u);
  ASSERT_TRUE(run(rt, sa.send_message(text("last"))));
  EXPECT_EQ(recv_within(rt, sb), text("first"));
  EXPECT_EQ(recv_within(rt, sb), (Bytes{7, 'x'}));
  EXPECT_EQ(recv_within(rt, sb), (Bytes{7, 'y'}));
  EXPECT_EQ(recv_within(rt, sb), text("last"));
}

// A batch of equal payloads leaves as segmented runs and may reach the
// peer node joined into one receive; the node parts it and delivers each
// payload once, in order, the shorter last one included.
TEST_F(SessionBatch, APeerNodePartsJoinedRunsIntoThePayloadsSent) {
  auto a = bind_node(rt, relay.addr(), NetworkMode::Auto, 1);
  auto b = bind_node(rt, relay.addr(), NetworkMode::Auto, 2);
  Session sa = install(rt, *a, 101, session_to(b->local_addr(), keys.cipher(Role::Initiator, clock)));
  Session sb = install(rt, *b, 101, session_to(a->local_addr(), keys.cipher(Role::Responder, clock)));
  Payloads p;
  for (int i = 0; i < 45; ++i) {
    p.heads.push_back(Bytes{1});
    p.bodies.push_back(Bytes(i == 44 ? 333 : 1200, static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(send_all(sa, p.pieces()).sent, p.heads.size());
  for (std::size_t i = 0; i < p.heads.size(); ++i) EXPECT_EQ(recv_within(rt, sb), p.joined(i)) << i;
  EXPECT_FALSE(sb.try_recv()) << "each payload once";
}

TEST_F(SessionBatch, RelayedBatchIsWrappedForTheRelayAndUnregisteredSendsNothing) {
  auto node = bind_node(rt, relay.addr());
  Session s = install(rt, *node, 61, session_to(peer.addr(), keys.cipher(Role::Initiator, clock), true));
  const Bytes head{1};
  const Bytes body = text("media");
  const BatchSent refused = send_all(s, {{head, body}, {head, body}});
  EXPECT_EQ(refused.sent, 0u);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(connect_error_text(*refused.error), kNotRegisteredText);

  proto::RelayToken token;
  token.fill(0xCD);
  with_registration(core_of(*node), [&](Registration& reg) {
    reg.relay_id = 78;
    reg.token = token;
  });
  EXPECT_EQ(send_all(s, {{head, body}, {head, body}}).sent, 2u);
  auto opener = keys.cipher(Role::Responder, clock);
  // The refused batch used up numbers 0 and 1.
  for (std::uint64_t want : {2u, 3u}) {
    auto dg = relay.receive();
    ASSERT_TRUE(dg);
    auto request = proto::decode_relay_request(*dg);
    ASSERT_TRUE(request);
    const auto* forward = std::get_if<proto::Forward>(&request.value());
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->id, 78u);
    EXPECT_EQ(forward->session, 61u);
    auto msg = proto::decode_peer_msg(forward->data);
    ASSERT_TRUE(msg);
    const auto& data = std::get<proto::Data>(msg.value());
    EXPECT_EQ(data.seq, want);
    Bytes plain(data.payload.begin(), data.payload.end());
    ASSERT_TRUE(crypto::open(*opener, data.seq, plain));
    EXPECT_EQ(plain, (Bytes{1, 'm', 'e', 'd', 'i', 'a'}));
  }
  EXPECT_TRUE(peer.nothing_pending());
}

TEST_F(SessionBatch, AGoneEntryOrAnUnreachableAddressStopsAtTheFirstPayload) {
  auto node = bind_node(rt, relay.addr());
  const Bytes body = text("p");
  {
    // The broadcast address, on a socket not allowed to broadcast: refused.
    Session s =
        install(rt, *node, 70, session_to(SocketAddress::v4({255, 255, 255, 255}, 9), keys.cipher(Role::Initiator, clock)));
    const BatchSent sent = send_all(s, {{{}, body}, {{}, body}});
    EXPECT_EQ(sent.sent, 0u);
    ASSERT_TRUE(sent.error);
    EXPECT_TRUE(std::holds_alternative<connect_error::Io>(*sent.error));
  }
  Session s = install(rt, *node, 71, session_to(peer.addr(), keys.cipher(Role::Initiator, clock)));
  run(rt, [&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*node));
    state->sessions.erase(71);
  }());
  const BatchSent sent = send_all(s, {{{}, body}});
  EXPECT_EQ(sent.sent, 0u);
  ASSERT_TRUE(sent.error);
  EXPECT_TRUE(std::holds_alternative<connect_error::DirectFailed>(*sent.error));
  EXPECT_TRUE(peer.nothing_pending());
}

}  // namespace
}  // namespace kestrune::core::connection

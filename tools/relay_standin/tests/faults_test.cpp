// Each scripted fault, seen from the nodes' side of the wire.

#include <gtest/gtest.h>

#include "support/relay_fixture.hpp"
#include "tools/relay_standin/addresses.hpp"

namespace kestrune::tools::relay_standin {
namespace {

using namespace std::chrono_literals;
using testing::kWait;
using testing::RelayStandinTest;
using testing::RendezvousTest;
namespace crypto = core::crypto;

// Drives the relay with frames from test nodes while a fault is scripted, and checks what the
// nodes receive and, in several tests, the relay's counters, records and device list. A test sets
// its fault through update_script, sends the requests that should trigger it, then often sends one
// more to show that a counted fault is used up. Where a dropped request gets no answer, wait_until
// first confirms that the relay has handled it, because silence alone could mean it has not been
// read yet.
TEST_F(RelayStandinTest, DropFirstDropsThatManyRequestsOfAnyKind) {
  auto n = node(1);
  relay->update_script([](Script& s) { s.faults.drop_first = 2; });
  for (int i = 0; i < 2; ++i) n->send(register_bytes(*n));
  ASSERT_TRUE(relay->wait_until([](const Counters& c) { return c.dropped == 2; }, kWait));
  EXPECT_TRUE(n->quiet());
  n->send(register_bytes(*n));
  EXPECT_TRUE(n->expect<proto::Registered>());
  const auto rec = relay->received();
  // Dropped requests are recorded as well, so the two lost Registers and the answered one make
  // three.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_TRUE(rec[0].dropped);
  EXPECT_TRUE(rec[1].dropped);
  EXPECT_FALSE(rec[2].dropped);
  ASSERT_TRUE(rec[2].request);
  EXPECT_TRUE(std::holds_alternative<proto::Register>(*rec[2].request));
}

TEST_F(RendezvousTest, DropFirstOfOneKindLetsOthersThrough) {
  relay->update_script([](Script& s) {
    s.faults.drop_first = 1;
    s.faults.drop_kind = RequestKind::Answer;
  });
  // Neither this keepalive nor the Connect below may use up the single drop, which is reserved for
  // an Answer.
  a->send(proto::encode_keepalive(a->id, a->token));
  EXPECT_TRUE(a->expect<proto::Ack>());
  connect(21);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  answer(21);  // lost
  ASSERT_TRUE(relay->wait_until([](const Counters& c) { return c.dropped == 1; }, kWait));
  EXPECT_TRUE(a->quiet());
  // A second Connect of the session reaches the target again, and this answer gets through.
  connect(21);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  answer(21);
  EXPECT_TRUE(a->expect<proto::PeerFound>());
}

TEST_F(RendezvousTest, DuplicateIncoming) {
  relay->update_script([](Script& s) { s.faults.incoming_copies = 2; });
  connect(31);
  for (int i = 0; i < 2; ++i) {
    const auto in = b->expect<proto::Incoming>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->session, 31u);
  }
  EXPECT_TRUE(b->quiet());
  // Counts the copies sent, not the Connect behind them: one Connect gives 2.
  EXPECT_EQ(relay->counters().incomings, 2u);
}

TEST_F(RendezvousTest, RewrittenAnswerKey) {
  proto::PublicKey impostor{};
  impostor.fill(0xee);
  relay->update_script([&](Script& s) { s.faults.answer_key = impostor; });
  connect(41);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  answer(41);
  const auto pf = a->expect<proto::PeerFound>();
  ASSERT_TRUE(pf);
  const auto keys = proto::peer_blob::read_keys(pf->answer);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pubkey, impostor);
  // The rewrite leaves the rest of what is checked here alone: the salt and the blob's length stay
  // as sent.
  EXPECT_EQ(keys->salt, salt);
  EXPECT_EQ(pf->answer.size(), answer_blob.size());
}

TEST_F(RendezvousTest, StrippedV6Extension) {
  using proto::v6_extension::Carrier;
  const struct {
    const char* name;
    bool hello, answer;
  } cases[] = {{"hello", true, false}, {"answer", false, true}, {"both", true, true}};
  // Incremented before use, so the cases run as sessions 51, 52 and 53 and none meets a session
  // left by the one before.
  std::uint64_t session = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->update_script([&](Script& s) {
      // Both flags are assigned in each case, so `answer` turns off the hello cut that the case
      // before it turned on.
      s.faults.strip_v6_hello = c.hello;
      s.faults.strip_v6_answer = c.answer;
    });
    connect(++session);
    const auto in = b->expect<proto::Incoming>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->hello.size(), c.hello ? proto::peer_blob::kIpv6End : hello.size());
    EXPECT_EQ(proto::v6_extension::read(in->hello, Carrier::PeerBlob).has_value(), !c.hello);
    answer(session);
    const auto pf = a->expect<proto::PeerFound>();
    ASSERT_TRUE(pf);
    EXPECT_EQ(pf->answer.size(), c.answer ? proto::peer_blob::kIpv6End : answer_blob.size());
    EXPECT_EQ(proto::v6_extension::read(pf->answer, Carrier::PeerBlob).has_value(), !c.answer);
    // The endpoints before the extension are untouched.
    EXPECT_EQ(proto::peer_blob::read_endpoints(pf->answer), proto::peer_blob::read_endpoints(answer_blob));
  }
  // A v5 blob has nothing to strip.
  const Bytes v5 = proto::peer_blob::build(a->pubkey, salt, {.lan = proto::SocketV4{{10, 0, 0, 2}, 1}});
  // The last case leaves both cuts switched on, so an unchanged hello here shows that the fault
  // spares a blob without the extension.
  a->send(proto::Connect{.id = a->id, .token = a->token, .target = b->id, .session = 99, .hello = v5});
  const auto in = b->expect<proto::Incoming>();
  ASSERT_TRUE(in);
  EXPECT_EQ(Bytes(in->hello.begin(), in->hello.end()), v5);
}

TEST_F(RelayStandinTest, ReauthWhileRegisteredKeepsTheRegistrationWhenAnswered) {
  relay->update_script([](Script& s) {
    s.auth.password = "pw";
    s.faults.reauth_on_keepalive = 1;
  });
  auto n = node(1);
  register_node(*n);  // no challenge for a fresh registration
  n->send(proto::encode_keepalive(n->id, n->token));
  const auto c = n->expect<proto::AuthRequired>();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->password);
  EXPECT_TRUE(relay->device(n->id));  // still registered while the challenge is open
  n->send(register_bytes(*n, 6, answer(*n, *c, "pw", std::nullopt)));
  const auto r = n->expect<proto::Registered>();
  ASSERT_TRUE(r);
  // The same id and token come back, so the answered challenge kept the registration and did not
  // create another.
  EXPECT_EQ(r->id, n->id);
  EXPECT_EQ(r->token, n->token);
  // Only once: the next keepalive is acknowledged.
  n->send(proto::encode_keepalive(n->id, n->token));
  EXPECT_TRUE(n->expect<proto::Ack>());

  // A wrong answer to a re-demand ends the registration.
  ASSERT_TRUE(relay->demand_auth(n->id));
  const auto again = n->expect<proto::AuthRequired>();
  ASSERT_TRUE(again);
  n->send(register_bytes(*n, 6, answer(*n, *again, "nope", std::nullopt)));
  expect_error(*n, proto::RelayErrorCode::BadAuth, kBadAuthText);
  EXPECT_FALSE(relay->device(n->id));
  EXPECT_FALSE(relay->demand_auth(n->id));
}

TEST_F(RelayStandinTest, NewIdOnRegister) {
  relay->update_script([](Script& s) { s.faults.new_id_on_register = 1; });
  auto n = node(1);
  register_node(*n);  // a first registration is new anyway and does not use up the fault
  const auto first = n->id;
  // The key is known now, so this Register takes the fault and gets a fresh id; the one after it
  // keeps that id because the single use is spent.
  register_node(*n);
  EXPECT_NE(n->id, first);
  EXPECT_FALSE(relay->device(first));
  const auto second = n->id;
  register_node(*n);
  EXPECT_EQ(n->id, second);
  // The token is the current one but the id is the replaced one; NotRegistered, rather than
  // BadToken, shows that the old id is gone.
  n->send(proto::encode_keepalive(first, n->token));
  expect_error(*n, proto::RelayErrorCode::NotRegistered, kNotRegisteredText);
}

TEST_F(RelayStandinTest, ForgetOnKeepaliveAnswersNotRegistered) {
  relay->update_script([](Script& s) { s.faults.forget_on_keepalive = 1; });
  auto n = node(1);
  register_node(*n);
  const auto id = n->id;
  n->send(proto::encode_keepalive(n->id, n->token));
  expect_error(*n, proto::RelayErrorCode::NotRegistered, kNotRegisteredText);
  EXPECT_FALSE(relay->device(id));
  register_node(*n);
  EXPECT_EQ(n->id, id);
  // The fault was spent on the first keepalive, so this one is acknowledged.
  n->send(proto::encode_keepalive(n->id, n->token));
  EXPECT_TRUE(n->expect<proto::Ack>());
}

TEST_F(RendezvousTest, UndecodableFrameBeforeTheReply) {
  // Two replies are affected, whoever gets them: the Incoming to b uses the first and the Ack to a
  // the second.
  relay->update_script([](Script& s) { s.faults.undecodable_before_reply = 2; });
  connect(61);
  // Sent to where the reply goes: the target of the Incoming.
  const auto junk = b->receive();
  ASSERT_TRUE(junk);
  const auto decoded = proto::decode_relay_frame(*junk);
  ASSERT_FALSE(decoded.ok());
  // Index 7 is one past the seven frame variants, 0 to 6, so decoding fails.
  EXPECT_EQ(decoded.error().message(), "invalid value: integer `7`, expected variant index 0 <= i < 7");
  EXPECT_TRUE(b->expect<proto::Incoming>());
  a->send(proto::encode_keepalive(a->id, a->token));
  const auto second = a->receive();
  ASSERT_TRUE(second);
  EXPECT_FALSE(proto::decode_relay_frame(*second).ok());
  EXPECT_TRUE(a->expect<proto::Ack>());
  // Used up: the next reply comes alone.
  a->send(proto::encode_keepalive(a->id, a->token));
  EXPECT_TRUE(a->expect<proto::Ack>());
  EXPECT_TRUE(a->quiet());
}

}  // namespace
}  // namespace kestrune::tools::relay_standin

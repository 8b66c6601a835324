/*
 * Drives a relay over real loopback sockets with small test nodes: a node sends a request, then
 * the test checks the reply, the other node's incoming frame, or the relay's own counters and
 * device records. Behaviour is changed while the relay runs through update_script. Most of it
 * rests on a Register coming first, because later requests must carry the id and token it
 * returned. Where the relay sends no reply, a test first waits for a counter, and only then checks
 * that the node heard nothing. Time moves only when a fixture test advances the manual clock.
 */
#include "tools/relay_standin/relay_standin.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/crypto/key_proof.hpp"
#include "support/relay_fixture.hpp"
#include "tools/relay_standin/addresses.hpp"

namespace kestrune::tools::relay_standin {
namespace {

using namespace std::chrono_literals;
using testing::kWait;
using testing::RelayStandinTest;
using testing::RendezvousTest;
using testing::TestNode;
namespace crypto = core::crypto;

// The fixture leaves the listen address at its default, so this also pins that the default is
// loopback with a real port already bound.
TEST_F(RelayStandinTest, ListensOnAFreeLoopbackPortAndRefusesOtherAddresses) {
  EXPECT_NE(relay->port(), 0);
  EXPECT_TRUE(is_permitted(relay->endpoint().address));
  Options off;
  // A private network address is still not loopback, so create() itself fails and there is no
  // relay to start.
  off.listen = {platform::IpAddress::v4(10, 0, 0, 1), 0};
  const auto refused = RelayStandin::create(off);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNotLoopback);
}

// Identity follows the public key: a second Register with the same key updates the device record
// but returns the same id and token.
TEST_F(RelayStandinTest, RegisterAssignsIdsAndAKeyKeepsItsIdAndToken) {
  relay->update_script([](Script& s) {
    s.e2e_required = true;
    s.auth_key = "relay-auth-key";
  });
  auto a = node(1);
  auto b = node(2);
  // The empty Register: 40 bytes, ending in 00 00.
  const Bytes empty = proto::encode_register(6, 6, a->pubkey, std::nullopt, std::nullopt);
  ASSERT_EQ(empty.size(), 40u);
  a->send(empty);
  auto ra = a->expect<proto::Registered>();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->id, 100u);
  EXPECT_TRUE(ra->e2e_required);
  ASSERT_TRUE(ra->auth_key);
  EXPECT_EQ(as_text(*ra->auth_key), "relay-auth-key");
  const auto token = ra->token;

  register_node(*b);
  EXPECT_EQ(b->id, 101u);
  EXPECT_NE(b->token, token);

  // This Register differs from the first in version, 5 instead of 6, and in carrying a name. The
  // record checked below must show the newer values.
  a->send(register_bytes(*a, 5));
  ra = a->expect<proto::Registered>();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->id, 100u);
  EXPECT_EQ(ra->token, token);

  const auto dev = relay->device(100);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->pubkey, a->pubkey);
  EXPECT_EQ(dev->version, 5);
  EXPECT_EQ(dev->name, std::optional<std::string>("node"));
  EXPECT_EQ(dev->addr, a->endpoint());
  EXPECT_EQ(relay->devices().size(), 2u);
  // Counts answered Registers, not devices: node a twice and node b once make 3, while only two
  // devices exist.
  EXPECT_EQ(relay->counters().registered, 3u);

  // A key that is not UTF-8 still makes a frame the node can read.
  relay->update_script([](Script& s) { s.auth_key = std::string("\xff\xfe", 2); });
  a->send(register_bytes(*a));
  ra = a->expect<proto::Registered>();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(ra->auth_key);
  EXPECT_EQ(Bytes(ra->auth_key->begin(), ra->auth_key->end()), (Bytes{0xff, 0xfe}));
}

// register_bytes offers one version as both ends of its range, so each send tests a single number.
// With max_version 5, version 6 is refused and 5 passes; 4 falls below the default minimum.
TEST_F(RelayStandinTest, VersionOutsideTheRangeIsRefusedAsScripted) {
  auto a = node(1);
  relay->update_script([](Script& s) { s.max_version = 5; });
  a->send(register_bytes(*a, 6));
  expect_error(*a, proto::RelayErrorCode::IncompatibleVersion, kIncompatibleVersionText);
  a->send(register_bytes(*a, 5));
  EXPECT_TRUE(a->expect<proto::Registered>());

  // Only the error code is replaced, so the text stays the default one.
  relay->update_script([](Script& s) { s.version_error = proto::RelayErrorCode::Protocol; });
  a->send(register_bytes(*a, 6));
  expect_error(*a, proto::RelayErrorCode::Protocol, kIncompatibleVersionText);
  a->send(register_bytes(*a, 4));
  expect_error(*a, proto::RelayErrorCode::Protocol, kIncompatibleVersionText);
}

// The count of 2 is used up by the loop, and the third Register is handled normally without
// another script change.
TEST_F(RelayStandinTest, ScriptedRegisterErrorAnswersTheGivenNumberOfTimes) {
  auto a = node(1);
  relay->update_script([](Script& s) { s.register_error = ScriptedError{proto::RelayErrorCode::RelayFull, "full", 2}; });
  for (int i = 0; i < 2; ++i) {
    a->send(register_bytes(*a));
    expect_error(*a, proto::RelayErrorCode::RelayFull, "full");
  }
  a->send(register_bytes(*a));
  EXPECT_TRUE(a->expect<proto::Registered>());
}

// Each case: the relay's policy, then what the node answers the challenge with.
struct AuthCase {
  const char* name;
  // On the relay side an unset value means that check is not configured. When both a password and
  // a key are set, a proof for either one is enough.
  std::optional<std::string> relay_password;
  bool relay_key = false;
  std::optional<std::string> relay_totp;
  std::optional<std::string> node_password;
  bool node_knows_relay_key = false;
  // Matters only together with node_knows_relay_key; it swaps in the public key of a different
  // relay.
  bool node_uses_wrong_relay_key = false;
  std::optional<std::string> node_code;
  bool accepted = false;
  // The flags the challenge must carry. A relay key raises neither of them, so a node is not told
  // by these flags that a key proof is expected.
  bool asks_password = false;
  bool asks_totp = false;
};

// Each case runs the whole exchange: a Register without a proof, the challenge with its nonce, the
// answer, then the same answer again. The verdict is either Registered or BadAuth, with one text
// whatever part was wrong.
TEST_F(RelayStandinTest, AuthRequiredChecksTheProof) {
  crypto::X25519Key relay_secret{};
  relay_secret.fill(0x42);
  const auto relay_public = crypto::x25519_public(relay_secret);
  crypto::X25519Key other_secret{};
  other_secret.fill(0x43);
  const auto other_public = crypto::x25519_public(other_secret);
  // Some rows differ by little on purpose. "pW" against "pw" shows that case counts, and "nothing
  // to check" shows that a challenge with no password, key or code configured is passed by
  // returning the nonce.
  const AuthCase cases[] = {
      {.name = "right password", .relay_password = "pw", .node_password = "pw", .accepted = true, .asks_password = true},
      {.name = "wrong password", .relay_password = "pw", .node_password = "pW", .accepted = false, .asks_password = true},
      {.name = "no proof", .relay_password = "pw", .accepted = false, .asks_password = true},
      {.name = "right key proof", .relay_key = true, .node_knows_relay_key = true, .accepted = true},
      {.name = "key proof for another relay key",
       .relay_key = true,
       .node_knows_relay_key = true,
       .node_uses_wrong_relay_key = true,
       .accepted = false},
      {.name = "password where a key proof is expected", .relay_key = true, .node_password = "pw", .accepted = false},
      {.name = "either accepted: key proof", .relay_password = "pw", .relay_key = true, .node_knows_relay_key = true,
       .accepted = true, .asks_password = true},
      {.name = "code right", .relay_totp = "123456", .node_code = "123456", .accepted = true, .asks_totp = true},
      {.name = "code wrong", .relay_totp = "123456", .node_code = "654321", .accepted = false, .asks_totp = true},
      {.name = "code missing", .relay_totp = "123456", .accepted = false, .asks_totp = true},
      {.name = "nothing to check", .accepted = true},
  };
  // Seeds 10 to 20 give each of the eleven cases its own node key, so no case meets a registration
  // left by an earlier one.
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->update_script([&](Script& s) {
      // The whole policy is replaced, not edited, so no password, key or code of the previous case
      // stays in force.
      s.auth = AuthPolicy{.challenge = true, .password = c.relay_password, .totp = c.relay_totp};
      if (c.relay_key) s.auth.relay_secret = relay_secret;
    });
    auto n = node(seed++);
    // This Register has access text but neither nonce nor proof, so it opens the exchange and must
    // be answered with a challenge.
    n->send(register_bytes(*n, 6, proto::RelayAuth{.access = "acc"}));
    const auto challenge = n->expect<proto::AuthRequired>();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->password, c.asks_password);
    EXPECT_EQ(challenge->totp, c.asks_totp);
    std::optional<crypto::X25519Key> known;
    // Left empty, the proof is built without any relay key, from the password if there is one.
    if (c.node_knows_relay_key) known = c.node_uses_wrong_relay_key ? other_public : relay_public;
    const auto auth = answer(*n, *challenge, c.node_password, known, c.node_code);
    n->send(register_bytes(*n, 6, auth));
    if (c.accepted) {
      EXPECT_TRUE(n->expect<proto::Registered>());
    } else {
      expect_error(*n, proto::RelayErrorCode::BadAuth, kBadAuthText);
    }
    // A nonce is good for one answer only: replaying it is a new registration.
    n->send(register_bytes(*n, 6, auth));
    // A refused answer spends the nonce just as an accepted one does, so both kinds of case end in
    // a fresh challenge.
    EXPECT_TRUE(n->expect<proto::AuthRequired>());
  }
}

// A proof keyed with an all-zero secret can be computed by anyone, so the relay must refuse it
// even though it would match its own calculation.
TEST_F(RelayStandinTest, AZeroSharedSecretNeverProves) {
  // The low-order point gives an all-zero shared secret whatever the relay's key.
  crypto::X25519Key relay_secret{};
  relay_secret.fill(0x42);
  relay->update_script([&](Script& s) { s.auth = AuthPolicy{.challenge = true, .relay_secret = relay_secret}; });
  auto n = node(3);
  // Overwritten before the Register is built, so the relay takes the zero point as the node's key
  // in its key agreement.
  n->pubkey = {};  // the zero point
  n->send(register_bytes(*n));
  const auto c = n->expect<proto::AuthRequired>();
  ASSERT_TRUE(c);
  crypto::X25519Key zero{};
  // Built directly from the zero secret, with the challenge's real nonce and the key that was
  // sent. Nothing else about the answer is wrong, which leaves the zero secret as the reason for
  // BadAuth.
  const auto forged = crypto::key_proof(zero, crypto::kRelayRegisterContext, to_hex(c->nonce), n->pubkey);
  n->send(register_bytes(*n, 6, proto::RelayAuth{.nonce = c->nonce, .proof = forged}));
  expect_error(*n, proto::RelayErrorCode::BadAuth, kBadAuthText);
}

// The first Register has no auth, and each later one returns the nonce it was just given. Even a
// current nonce leads only to another challenge, so four sends give four challenges and no
// registration.
TEST_F(RelayStandinTest, NeverAcceptingRelayChallengesEveryAnswer) {
  relay->update_script([](Script& s) {
    s.auth.never_accept = true;
    s.auth.ask_password = false;
    s.auth.ask_totp = false;
  });
  auto n = node(1);
  std::optional<proto::RelayAuth> auth;
  for (int i = 0; i < 4; ++i) {
    n->send(register_bytes(*n, 6, auth));
    const auto c = n->expect<proto::AuthRequired>();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->password);
    EXPECT_FALSE(c->totp);
    auth = proto::RelayAuth{.nonce = c->nonce};
  }
  EXPECT_EQ(relay->counters().challenges, 4u);
  EXPECT_EQ(relay->counters().registered, 0u);
}

// Access text is checked even though no challenge is scripted: a missing or different text gets
// BadAuth at once, without an AuthRequired in between.
TEST_F(RelayStandinTest, AccessTextIsRequiredWhenScripted) {
  relay->update_script([](Script& s) { s.auth.access = "team"; });
  auto n = node(1);
  n->send(register_bytes(*n));
  expect_error(*n, proto::RelayErrorCode::BadAuth, kBadAuthText);
  n->send(register_bytes(*n, 6, proto::RelayAuth{.access = "other"}));
  expect_error(*n, proto::RelayErrorCode::BadAuth, kBadAuthText);
  n->send(register_bytes(*n, 6, proto::RelayAuth{.access = "team"}));
  EXPECT_TRUE(n->expect<proto::Registered>());
}

TEST_F(RelayStandinTest, KeepalivesAreCheckedAndTheirTimesRecorded) {
  auto n = node(1);
  register_node(*n);
  const auto start = clock.now();
  for (int i = 0; i < 3; ++i) {
    n->send(proto::encode_keepalive(n->id, n->token));
    // Waiting for the Ack before moving the clock makes sure the relay has stamped this keepalive
    // with the old time. Otherwise the recorded times would depend on thread timing.
    EXPECT_TRUE(n->expect<proto::Ack>());
    clock.advance(10s);
  }
  const auto dev = relay->device(n->id);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->keepalives.size(), 3u);
  // The three keepalives are stamped at start, start + 10 s and start + 20 s.
  EXPECT_EQ(dev->keepalives[0], start);
  EXPECT_EQ(dev->keepalives[2] - dev->keepalives[1], 10s);

  auto wrong = n->token;
  // One flipped bit is enough for BadToken, while an id nobody holds gives NotRegistered even with
  // a real token.
  wrong[0] ^= 1;
  n->send(proto::encode_keepalive(n->id, wrong));
  expect_error(*n, proto::RelayErrorCode::BadToken, kBadTokenText);
  n->send(proto::encode_keepalive(n->id + 50, n->token));
  expect_error(*n, proto::RelayErrorCode::NotRegistered, kNotRegisteredText);
  // Refused keepalives are not counted, so the number stays at the three that were acknowledged.
  EXPECT_EQ(relay->counters().keepalives, 3u);

  relay->update_script([](Script& s) { s.ack_keepalive = false; });
  n->send(proto::encode_keepalive(n->id, n->token));
  // With acks off there is no reply to wait for, so the counter shows that the relay has handled
  // the request. Checking quiet() earlier could pass merely because nothing had been processed
  // yet.
  ASSERT_TRUE(relay->wait_until([](const Counters& c) { return c.keepalives == 4; }, kWait));
  EXPECT_TRUE(n->quiet());
}

// The lifetime is 25 s and the clock moves in steps of 10 s. `kept` is renewed at each step and
// never gets older than 10 s, while `lapsed` is past its lifetime at the third step, at 30 s.
TEST_F(RelayStandinTest, RegistrationsExpireWhenKeepalivesStop) {
  relay->update_script([](Script& s) { s.registration_ttl = 25s; });
  auto kept = node(1);
  auto lapsed = node(2);
  register_node(*kept);
  register_node(*lapsed);
  for (int i = 0; i < 6; ++i) {
    clock.advance(10s);
    kept->send(proto::encode_keepalive(kept->id, kept->token));
    EXPECT_TRUE(kept->expect<proto::Ack>());
  }
  EXPECT_TRUE(relay->expire_now().empty());  // already gone by the sweep before each request
  EXPECT_FALSE(relay->device(lapsed->id));
  EXPECT_TRUE(relay->device(kept->id));
  EXPECT_EQ(relay->counters().expired, 1u);
  // The token was valid once, but with the registration gone the answer is NotRegistered and not
  // BadToken.
  lapsed->send(proto::encode_keepalive(lapsed->id, lapsed->token));
  expect_error(*lapsed, proto::RelayErrorCode::NotRegistered, kNotRegisteredText);

  // Without traffic the clock alone expires it.
  clock.advance(26s);
  EXPECT_EQ(relay->expire_now(), std::vector<std::uint32_t>{kept->id});
  // Registering again gives the key its old id.
  const auto old = lapsed->id;
  register_node(*lapsed);
  EXPECT_EQ(lapsed->id, old);
}

TEST_F(RendezvousTest, ConnectArrivesAsIncomingWithTheObservedAddress) {
  // Checks the fixture's own blob first: a fixed part followed by the extension, with nothing
  // between or after.
  ASSERT_EQ(hello.size(), proto::peer_blob::kExtensionOffset + ext.size());
  connect(77);
  const auto in = b->expect<proto::Incoming>();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->from, a->id);
  // The address comes from where a's datagram arrived, not from the LAN candidate inside the
  // hello.
  EXPECT_EQ(to_endpoint(in->from_addr), a->endpoint());
  EXPECT_EQ(in->session, 77u);
  EXPECT_EQ(Bytes(in->hello.begin(), in->hello.end()), hello);
  EXPECT_TRUE(a->quiet());
}

// A refusal goes back to the sender of the Connect alone; the final quiet check shows that node a
// heard nothing of b's attempt.
TEST_F(RendezvousTest, ConnectRefusals) {
  a->send(proto::Connect{.id = a->id, .token = a->token, .target = 999, .session = 1, .hello = hello});
  expect_error(*a, proto::RelayErrorCode::TargetOffline, kTargetOfflineText);
  auto bad = a->token;
  // Changes only the top bit of byte 15, so a comparison that stopped early in the token would
  // miss it.
  bad[15] ^= 0x80;
  a->send(proto::Connect{.id = a->id, .token = bad, .target = b->id, .session = 1, .hello = hello});
  expect_error(*a, proto::RelayErrorCode::BadToken, kBadTokenText);
  connect(5);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  // The same id claimed for another pair.
  b->send(proto::Connect{.id = b->id, .token = b->token, .target = a->id, .session = 5, .hello = hello});
  expect_error(*b, proto::RelayErrorCode::Protocol, kSessionTakenText);
  EXPECT_TRUE(a->quiet());
}

// The cap is set on the relay and reaches the connecting node inside PeerFound, next to the
// answering node's observed address.
TEST_F(RendezvousTest, AnswerArrivesAsPeerFoundWithTheRateCap) {
  relay->update_script([](Script& s) { s.rate_cap_kbps = 12'000; });
  connect(8);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  answer(8);
  const auto pf = a->expect<proto::PeerFound>();
  ASSERT_TRUE(pf);
  EXPECT_EQ(pf->target, b->id);
  EXPECT_EQ(to_endpoint(pf->target_addr), b->endpoint());
  EXPECT_EQ(pf->session, 8u);
  EXPECT_EQ(Bytes(pf->answer.begin(), pf->answer.end()), answer_blob);
  EXPECT_EQ(pf->rate_cap_kbps, 12'000u);
  // A resent answer is delivered again.
  answer(8);
  EXPECT_TRUE(a->expect<proto::PeerFound>());

  // Only the target of a session may answer it.
  a->send(proto::Answer{.id = a->id, .token = a->token, .session = 8, .answer = answer_blob});
  expect_error(*a, proto::RelayErrorCode::Protocol, kUnknownSessionText);
  b->send(proto::Answer{.id = b->id, .token = b->token, .session = 9, .answer = answer_blob});
  expect_error(*b, proto::RelayErrorCode::Protocol, kUnknownSessionText);
}

// Session 11 must exist before anything is forwarded. Data then flows both ways over it, each end
// naming only the session while the relay finds the other end.
TEST_F(RendezvousTest, ForwardArrivesAsRelayedAtTheOtherEnd) {
  connect(11);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  const Bytes sealed(40, 0x5a);
  // The route holds a direct address as well as a relay path. With the path set, the encoded
  // datagram is a request to the relay, which is why it is sent there and b receives it as
  // Relayed.
  proto::SessionRoute route{.session = 11,
                            .peer_addr = to_socket_addr(b->endpoint()),
                            .relay = proto::RelayPath{a->id, a->token, to_socket_addr(relay->endpoint())}};
  const auto dg = proto::encode_session_datagram(route, 3, sealed);
  a->send(dg.bytes);
  auto r = b->expect<proto::Relayed>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session, 11u);
  // The relayed bytes are a complete peer message of their own, so sequence number 3 and the
  // payload must come out unchanged.
  const auto inner = proto::decode_peer_msg(r->data);
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE(std::holds_alternative<proto::Data>(*inner));
  EXPECT_EQ(std::get<proto::Data>(*inner).seq, 3u);
  EXPECT_EQ(Bytes(std::get<proto::Data>(*inner).payload.begin(), std::get<proto::Data>(*inner).payload.end()), sealed);

  // Three bytes chosen without regard to the peer message format show that the relay passes the
  // data on as it is.
  b->send(proto::Forward{.id = b->id, .token = b->token, .session = 11, .data = Bytes{1, 2, 3}});
  r = a->expect<proto::Relayed>();
  ASSERT_TRUE(r);
  EXPECT_EQ(Bytes(r->data.begin(), r->data.end()), (Bytes{1, 2, 3}));

  // Being registered is not enough: node c is not an end of session 11. Its refused Forward also
  // leaves the counter at 2, one for each direction above.
  auto c = node(3);
  register_node(*c);
  c->send(proto::Forward{.id = c->id, .token = c->token, .session = 11, .data = Bytes{1}});
  expect_error(*c, proto::RelayErrorCode::Protocol, kUnknownSessionText);
  EXPECT_EQ(relay->counters().relayed, 2u);
}

// Dropping b's registration takes the session with it, so the Forward fails as an unknown session,
// although node a itself is still registered.
TEST_F(RendezvousTest, ExpiredEndEndsItsSessions) {
  connect(12);
  ASSERT_TRUE(b->expect<proto::Incoming>());
  ASSERT_TRUE(relay->forget(b->id));
  a->send(proto::Forward{.id = a->id, .token = a->token, .session = 12, .data = Bytes{1}});
  expect_error(*a, proto::RelayErrorCode::Protocol, kUnknownSessionText);
}

TEST_F(RelayStandinTest, UndecodableAndReservedRequests) {
  auto n = node(1);
  // Bytes that do not decode get no error reply, only a count and an entry in the record of
  // requests. A reserved request does decode, and so is answered.
  n->send(Bytes{9, 0, 0, 0});
  ASSERT_TRUE(relay->wait_until([](const Counters& c) { return c.undecodable == 1; }, kWait));
  EXPECT_TRUE(n->quiet());
  n->send(proto::RelayReserved{});
  expect_error(*n, proto::RelayErrorCode::Protocol, kReservedText);
  const auto rec = relay->received();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].kind, RequestKind::Undecodable);
  EXPECT_EQ(rec[1].kind, RequestKind::Reserved);
  EXPECT_EQ(rec[1].from, n->endpoint());
}

// The limit holds for outgoing datagrams too: send_raw returns false and counts the attempt. After
// that, the same relay can still send a frame to a registered loopback node.
TEST_F(RelayStandinTest, NothingLeavesLoopback) {
  auto n = node(1);
  register_node(*n);
  EXPECT_FALSE(relay->send_raw({platform::IpAddress::v4(192, 0, 2, 1), 9}, Bytes{1}));
  EXPECT_FALSE(relay->send_raw({*platform::IpAddress::parse("2001:db8::1"), 9}, Bytes{1}));
  EXPECT_EQ(relay->counters().refused_sends, 2u);
  EXPECT_TRUE(relay->send_frame(n->id, proto::Ack{}));
  EXPECT_TRUE(n->expect<proto::Ack>());
  // No device has this id, so there is no address to send to.
  EXPECT_FALSE(relay->send_frame(4242, proto::Ack{}));
  EXPECT_TRUE(is_permitted(*platform::IpAddress::parse("127.9.8.7")));
  EXPECT_TRUE(is_permitted(*platform::IpAddress::parse("::1")));
  EXPECT_TRUE(is_permitted(*platform::IpAddress::parse("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_permitted(*platform::IpAddress::parse("::ffff:10.0.0.1")));
  EXPECT_FALSE(is_permitted(*platform::IpAddress::parse("::")));
  EXPECT_FALSE(is_permitted(*platform::IpAddress::parse("128.0.0.1")));
}

// Skipped, not failed, on a machine without IPv6 loopback. The relay here uses its default clock
// and random source, so the test registers its nodes by hand and checks no fixed ids.
TEST(RelayStandinV6, CarriesTheObservedIpv6Address) {
  Options options;
  options.listen = {platform::IpAddress::loopback_v6(), 0};
  auto created = RelayStandin::create(options);
  if (!created.ok()) GTEST_SKIP() << "no IPv6 loopback: " << created.error();
  // Only a reference: `created` still owns the relay and must outlive it. The nodes are declared
  // later and so are destroyed first.
  auto& relay = *created.value();
  relay.start();
  TestNode a(relay.endpoint(), 1);
  TestNode b(relay.endpoint(), 2);
  for (TestNode* n : {&a, &b}) {
    n->send(proto::encode_register(6, 6, n->pubkey, std::nullopt, std::nullopt));
    const auto r = n->expect<proto::Registered>();
    ASSERT_TRUE(r);
    n->id = r->id;
    n->token = r->token;
  }
  a.send(proto::Connect{.id = a.id, .token = a.token, .target = b.id, .session = 1, .hello = Bytes(64, 1)});
  const auto in = b.expect<proto::Incoming>();
  ASSERT_TRUE(in);
  // The kind of address is checked before its value, so an IPv6 sender must be reported as IPv6.
  ASSERT_TRUE(std::holds_alternative<proto::SocketV6>(in->from_addr));
  EXPECT_EQ(to_endpoint(in->from_addr), a.endpoint());
}

// start() is never called, so requests are served only inside poll_once(). It returns false when
// nothing arrives within the wait, and true once it has handled the Register.
TEST(RelayStandinPoll, RunsOnTheCallersThread) {
  auto created = RelayStandin::create();
  ASSERT_TRUE(created.ok());
  auto& relay = *created.value();
  TestNode n(relay.endpoint(), 1);
  EXPECT_FALSE(relay.poll_once(1ms));
  n.send(proto::encode_register(6, 6, n.pubkey, std::nullopt, std::nullopt));
  // Must come before expect(): with no relay thread, the reply exists only after this call.
  EXPECT_TRUE(relay.poll_once(kWait));
  EXPECT_TRUE(n.expect<proto::Registered>());
  EXPECT_FALSE(relay.running());
}

}  // namespace
}  // namespace kestrune::tools::relay_standin

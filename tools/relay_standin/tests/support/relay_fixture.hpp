/*
 * Starts a relay on loopback for each test and gives the tests helpers that speak to it as a node
 * would. Registration comes first: register_node stores the id and token that connect(), answer()
 * and other requests then send. The relay reads time and randomness from objects the fixture owns,
 * so a test decides when time passes.
 */
#pragma once
// Fixtures of the stand-in's tests: a started relay on a manual clock and a
// seeded random source, and two registered nodes with their blobs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-proto/peer_blob.hpp"
#include "kestrune-proto/v6_extension.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/random.hpp"
#include "support/test_node.hpp"
#include "tools/relay_standin/relay_standin.hpp"

namespace kestrune::tools::relay_standin::testing {

namespace crypto = core::crypto;

// Upper limit for waits on the relay, such as for a counter to reach a value.
inline constexpr std::chrono::milliseconds kWait{1000};

class RelayStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.clock = &clock;
    options.random = &random;
    // Makes ids predictable: the first key to register gets 100, the next 101.
    options.script.first_id = 100;
    auto created = RelayStandin::create(options);
    ASSERT_TRUE(created.ok()) << created.error();
    relay = std::move(created).value();
    relay->start();
  }

  std::unique_ptr<TestNode> node(std::uint8_t seed) { return std::make_unique<TestNode>(relay->endpoint(), seed); }

  // Offers the same version as minimum and maximum, so the relay cannot settle on another one.
  static Bytes register_bytes(const TestNode& n, std::uint16_t version = 6,
                              const std::optional<proto::RelayAuth>& auth = std::nullopt) {
    return proto::encode_register(version, version, n.pubkey, std::string("node"), auth);
  }

  // Registers and keeps the id and token in the node.
  void register_node(TestNode& n) {
    n.send(register_bytes(n));
    const auto r = n.expect<proto::Registered>();
    // A failure here leaves only this helper; the calling test goes on with the node's id and
    // token not updated.
    ASSERT_TRUE(r);
    n.id = r->id;
    n.token = r->token;
  }

  // The node's proof for a challenge, as the node builds it.
  static proto::RelayAuth answer(const TestNode& n, const proto::AuthRequired& c,
                                 std::optional<std::string_view> password,
                                 const std::optional<crypto::X25519Key>& relay_public,
                                 std::optional<std::string> code = std::nullopt,
                                 std::optional<std::string> access = std::nullopt) {
    // Returning the challenge's nonce ties the answer to that challenge, and the same nonce goes
    // into the proof.
    return proto::RelayAuth{.nonce = c.nonce,
                            .proof = crypto::register_proof(c.nonce, password, n.secret, n.pubkey, relay_public),
                            .code = std::move(code),
                            .access = std::move(access)};
  }

  // Takes an Error frame from the node and requires the exact text, not just the code.
  void expect_error(TestNode& n, proto::RelayErrorCode code, std::string_view message) {
    const auto e = n.expect<proto::Error>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, code);
    EXPECT_EQ(e->message, message);
  }

  // Declared before `relay`, like `random`, because the relay is given their addresses; members
  // are destroyed in reverse order, so both outlive it.
  platform::sim::ManualClock clock;
  platform::sim::SeededRandom random{7};
  std::unique_ptr<RelayStandin> relay;
};

// Two registered nodes and the blobs they exchange.
class RendezvousTest : public RelayStandinTest {
 protected:
  void SetUp() override {
    RelayStandinTest::SetUp();
    a = node(1);
    b = node(2);
    register_node(*a);
    register_node(*b);
    salt.fill(9);
    // This LAN address travels only inside the blobs. The nodes really send from loopback, so a
    // relay reporting it as the observed address would be noticed.
    const proto::peer_blob::Candidates lan{.lan = proto::SocketV4{{192, 168, 1, 5}, 4000}, .flag = true};
    ext = proto::v6_extension::build(proto::v6_extension::kPatternIx, Bytes(64, 0xab));
    hello = proto::peer_blob::build(a->pubkey, salt, lan, ext);
    // Differs from the hello only in the public key, which is enough to tell the two blobs apart.
    answer_blob = proto::peer_blob::build(b->pubkey, salt, lan, ext);
  }

  void connect(std::uint64_t session) {
    a->send(proto::Connect{.id = a->id, .token = a->token, .target = b->id, .session = session, .hello = hello});
  }
  // Hides the base fixture's answer(), which builds a proof; in rendezvous tests the name means
  // node b answering a session.
  void answer(std::uint64_t session) {
    b->send(proto::Answer{.id = b->id, .token = b->token, .session = session, .answer = answer_blob});
  }

  std::unique_ptr<TestNode> a, b;
  proto::Salt salt{};
  Bytes ext, hello, answer_blob;
};

}  // namespace kestrune::tools::relay_standin::testing

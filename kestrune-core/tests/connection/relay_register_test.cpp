// Registration against the relay stand-in on 127.0.0.1: challenges and their
// answers, refusals, the fall back to protocol 5, and time-outs on the
// manual clock.

#include <gtest/gtest.h>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/connection/connect_error.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;

// Fills the key with one byte value, so the test can rebuild the same secret for the relay and
// derive its public half for the node.
crypto::X25519Key secret_of(std::uint8_t seed) {
  crypto::X25519Key k;
  k.fill(seed);
  return k;
}

// Adds nothing to RelayNodeTest; the derived class only gives these tests a suite name of their
// own.
class RelayRegister : public RelayNodeTest {};

TEST_F(RelayRegister, PlainRegisterGivesTheRelayIdAndAnnouncesVersionSix) {
  start_relay();
  auto node = make_node(relay_addr());
  const auto outcome = register_node(*node);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome.value(), 100u);
  EXPECT_EQ(relay_id(*node), 100u);
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].version, 6);
  EXPECT_EQ(regs[0].pubkey, node->public_key());
  EXPECT_EQ(regs[0].name, std::string("relay-test"));
  EXPECT_FALSE(regs[0].auth);  // no relay key stored: no block at all
  const auto dev = relay->device(100);
  ASSERT_TRUE(dev);
  // Both sides must hold the same token, so it is compared with the relay's own entry and not just
  // checked for being set.
  EXPECT_EQ(snapshot_registration(*node).token, dev->token);
}

TEST_F(RelayRegister, RelayKeyTravelsInTheFirstBlockAndIsChecked) {
  standin::Script script;
  script.auth.access = "team-key";
  start_relay(script);
  auto with_key = make_node(relay_addr(), RelayCredentials{.relay_key = "team-key"}, 7);
  ASSERT_TRUE(register_node(*with_key));
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_TRUE(regs[0].auth);
  EXPECT_EQ(regs[0].auth->access, std::string("team-key"));
  // No challenge has come yet, so the nonce is still the zero-filled array and there is nothing a
  // proof or a code could answer. The access key needs no challenge and goes out at once.
  EXPECT_EQ(regs[0].auth->nonce, ByteArray<16>{});
  EXPECT_FALSE(regs[0].auth->proof);
  EXPECT_FALSE(regs[0].auth->code);

  auto without = make_node(relay_addr(), {}, 8);
  const auto refused = register_node(*without);
  ASSERT_FALSE(refused);
  // A missing relay key ends in RelayAuthFailed, not RelayAuthRequired, whose two flags speak only
  // of a password and a code.
  EXPECT_TRUE(std::holds_alternative<connect_error::RelayAuthFailed>(refused.error()));
}

TEST_F(RelayRegister, FourAnsweredChallengesEndInAuthFailed) {
  standin::Script script;
  script.auth.never_accept = true;  // AuthRequired asking for neither password nor code
  start_relay(script);
  auto node = make_node(relay_addr());
  const auto outcome = register_node(*node);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<connect_error::RelayAuthFailed>(outcome.error()));
  // The first register goes out unasked and registers two to four answer challenges one to three.
  // The fourth challenge ends the run instead of drawing a fifth register, so both counts are 4.
  EXPECT_EQ(registers_received().size(), 4u);
  EXPECT_EQ(relay->counters().challenges, 4u);
  EXPECT_FALSE(relay_id(*node));
  // The fourth challenge was taken out of the state as well.
  EXPECT_FALSE(snapshot_registration(*node).challenge);
}

TEST_F(RelayRegister, StoredPasswordBeatsTheKeyProof) {
  const auto relay_secret = secret_of(0x42);
  standin::Script script;
  script.auth.challenge = true;
  script.auth.password = "hunter2";
  // The relay gets the secret and the node its public half, so a key proof would be possible too.
  // Only the content of the proof shows which of the two the node chose.
  script.auth.relay_secret = relay_secret;
  start_relay(script);
  auto node = make_node(relay_addr(), RelayCredentials{.password = "hunter2",
                                                       .relay_public_key = crypto::x25519_public(relay_secret)});
  ASSERT_TRUE(register_node(*node));
  const auto regs = registers_received();
  // The first register draws the challenge, the second answers it; the checks below therefore look
  // at regs[1].
  ASSERT_EQ(regs.size(), 2u);
  ASSERT_TRUE(regs[1].auth);
  ASSERT_TRUE(regs[1].auth->proof);
  const auto nonce = regs[1].auth->nonce;
  // The expected proof is hashed from the nonce first and the password second. The nonce is read
  // from the node's answer, since the test does not choose it.
  EXPECT_EQ(*regs[1].auth->proof, crypto::sha256({nonce, as_bytes(std::string_view("hunter2"))}));
}

TEST_F(RelayRegister, KeyProofAnswersWhenNoPasswordIsStored) {
  const auto relay_secret = secret_of(0x42);
  standin::Script script;
  script.auth.challenge = true;
  script.auth.relay_secret = relay_secret;
  start_relay(script);
  auto node = make_node(relay_addr(), RelayCredentials{.relay_public_key = crypto::x25519_public(relay_secret)});
  ASSERT_TRUE(register_node(*node));
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 2u);
  ASSERT_TRUE(regs[1].auth && regs[1].auth->proof);
  // X25519 gives both sides the same value: the node's secret with the relay's public key here,
  // the relay's secret with the node's public key there.
  const auto shared = crypto::x25519(core_of(*node).secret_key, crypto::x25519_public(relay_secret));
  // The proof covers the context, the nonce as hex text and the node's public key; passing the raw
  // nonce bytes here would give a different value.
  EXPECT_EQ(*regs[1].auth->proof, crypto::key_proof(shared, crypto::kRelayRegisterContext,
                                                    to_hex(regs[1].auth->nonce), node->public_key()));
}

TEST_F(RelayRegister, ChallengeAnswerCarriesCodeAndAccessKey) {
  standin::Script script;
  script.auth.challenge = true;
  script.auth.password = "pw";
  script.auth.totp = "123456";
  script.auth.access = "team-key";
  start_relay(script);
  auto node = make_node(relay_addr(), RelayCredentials{.relay_key = "team-key", .password = "pw", .totp = "123456"});
  ASSERT_TRUE(register_node(*node));
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 2u);
  ASSERT_TRUE(regs[1].auth);
  // One answer has to meet every demand together. The access key is repeated in it, although the
  // first register carried it already.
  EXPECT_EQ(regs[1].auth->code, std::string("123456"));
  EXPECT_EQ(regs[1].auth->access, std::string("team-key"));
}

TEST_F(RelayRegister, ZeroSharedSecretGivesNoProof) {
  // The all-zero point is of low order: every shared secret with it is zero.
  auto node = make_node(SocketAddress::loopback_v4(9), RelayCredentials{.relay_public_key = crypto::X25519Key{}});
  // A nonce that is not all zeros, so the check below can tell a nonce carried into the block from
  // one left at its default.
  ByteArray<16> nonce;
  nonce.fill(3);
  // Called directly, so the block can be examined without a relay; none has been started at this
  // point.
  const auto block = register_request(core_of(*node), nonce);
  EXPECT_EQ(block.nonce, nonce);
  EXPECT_FALSE(block.proof);

  // Against a relay that checks key proofs, that block is refused.
  standin::Script script;
  script.auth.challenge = true;
  script.auth.relay_secret = secret_of(0x42);
  start_relay(script);
  auto against = make_node(relay_addr(), RelayCredentials{.relay_public_key = crypto::X25519Key{}}, 8);
  const auto outcome = register_node(*against);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<connect_error::RelayAuthFailed>(outcome.error()));
  // The node does not give up by itself: it still answers the challenge, with a block that lacks
  // the proof, and the error comes from the relay's refusal.
  const auto regs = registers_received();
  ASSERT_EQ(regs.size(), 2u);
  ASSERT_TRUE(regs[1].auth);
  EXPECT_FALSE(regs[1].auth->proof);
}

TEST_F(RelayRegister, MissingPasswordOrCodeIsReportedWithBothFlags) {
  // The first two members are what the relay demands, creds is what the node holds. A flag is true
  // when something is demanded and not held: in the third case both are demanded and the password
  // is stored, so only totp_missing is true.
  struct Case {
    std::optional<std::string> relay_password, relay_totp;
    RelayCredentials creds;
    bool password_missing, totp_missing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"pw", std::nullopt, {}, true, false, "relay requires authentication (password: true, 2FA: false)"},
      {std::nullopt, "123456", {}, false, true, "relay requires authentication (password: false, 2FA: true)"},
      {"pw", "123456", RelayCredentials{.password = "pw"}, false, true,
       "relay requires authentication (password: false, 2FA: true)"},
      {"pw", "123456", {}, true, true, "relay requires authentication (password: true, 2FA: true)"},
  };
  std::uint8_t seed = 20;
  for (const auto& c : cases) {
    standin::Script script;
    script.auth.challenge = true;
    script.auth.password = c.relay_password;
    script.auth.totp = c.relay_totp;
    start_relay(script);
    auto node = make_node(relay_addr(), c.creds, seed++);
    const auto outcome = register_node(*node);
    ASSERT_FALSE(outcome);
    // get_if gives null for any other error, so the assertion must come before the flags are read.
    const auto* required = std::get_if<connect_error::RelayAuthRequired>(&outcome.error());
    ASSERT_TRUE(required) << c.text;
    EXPECT_EQ(required->password_missing, c.password_missing) << c.text;
    EXPECT_EQ(required->totp_missing, c.totp_missing) << c.text;
    EXPECT_EQ(connect_error_text(outcome.error()), c.text);
    // Only the opening register went out: the node sees that it cannot meet the challenge and
    // stops without answering it.
    EXPECT_EQ(registers_received().size(), 1u) << c.text;
  }
}

TEST_F(RelayRegister, RefusedV6RegisterFallsBackToV5Once) {
  struct Case {
    proto::RelayErrorCode code;
    std::string message;
  };
  // The second message says nothing about versions, so in that case the fall back can rest only on
  // the error code, not on the wording.
  for (const Case& c : {Case{proto::RelayErrorCode::IncompatibleVersion, "incompatible protocol version"},
                        Case{proto::RelayErrorCode::Protocol, "anything at all"}}) {
    standin::Script script;
    script.max_version = 5;
    script.version_error = c.code;
    script.version_error_message = c.message;
    start_relay(script);
    // Made before the registration so that it catches the log line, and anew for each case so that
    // the count starts at zero.
    log::CaptureSink cap;
    auto node = make_node(relay_addr());
    const auto outcome = register_node(*node);
    ASSERT_TRUE(outcome) << c.message;
    EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kV5FallbackLog), 1u);
    const auto regs = registers_received();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].version, 6);
    EXPECT_EQ(regs[1].version, 5);
    EXPECT_EQ(core_of(*node).relay_version.load(), 5);
    EXPECT_EQ(relay->device(outcome.value())->version, 5);
    // Later registrations stay at 5.
    EXPECT_FALSE(v5_fallback(core_of(*node)));
    // A second registration on the same node opens with version 5 straight away. The log count
    // stays at 1 because the line belongs to the switch, not to each version 5 register.
    ASSERT_TRUE(register_node(*node));
    EXPECT_EQ(registers_received().back().version, 5);
    EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kV5FallbackLog), 1u);
  }
}

TEST_F(RelayRegister, SecondVersionRefusalGivesIncompatibleVersion) {
  standin::Script script;
  // Refuses 6 and 5 alike: the node tries 6, falls back to 5 and is refused again. That makes two
  // registers and one fallback line before the error.
  script.min_version = 7;
  start_relay(script);
  log::CaptureSink cap;
  auto node = make_node(relay_addr());
  const auto outcome = register_node(*node);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<connect_error::IncompatibleVersion>(outcome.error()));
  EXPECT_EQ(registers_received().size(), 2u);
  EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kV5FallbackLog), 1u);
}

TEST_F(RelayRegister, V6SwitchedOffNeverTriesV6) {
  // Set before either node is made and held until the test ends, so both halves run with version 6
  // switched off.
  ScopedEnv env(kV6Env, "0");
  {
    start_relay();
    auto node = make_node(relay_addr());
    ASSERT_TRUE(register_node(*node));
    ASSERT_EQ(registers_received().size(), 1u);
    EXPECT_EQ(registers_received()[0].version, 5);
  }
  standin::Script script;
  // Version 5 is now refused as well. The node started there, so no fall back is left: one
  // register, no fallback line, and the error at once.
  script.max_version = 4;
  start_relay(script);
  log::CaptureSink cap;
  auto node = make_node(relay_addr(), {}, 9);
  const auto outcome = register_node(*node);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<connect_error::IncompatibleVersion>(outcome.error()));
  EXPECT_EQ(registers_received().size(), 1u);
  EXPECT_EQ(cap.count(log::Level::Info, kNodeLogTarget, kV5FallbackLog), 0u);
}

TEST_F(RelayRegister, OtherRelayErrorsEndTheRun) {
  // Of these codes only BadAuth becomes RelayAuthFailed. RelayFull and BadToken come back as
  // RelayTimeout, although the relay did answer.
  struct Case {
    proto::RelayErrorCode code;
    bool auth_failed;
  };
  std::uint8_t seed = 30;
  for (const Case c : {Case{proto::RelayErrorCode::BadAuth, true}, Case{proto::RelayErrorCode::RelayFull, false},
                       Case{proto::RelayErrorCode::BadToken, false}}) {
    standin::Script script;
    script.register_error = standin::ScriptedError{.code = c.code, .message = "no", .times = 0};
    start_relay(script);
    auto node = make_node(relay_addr(), {}, seed++);
    const auto outcome = register_node(*node);
    ASSERT_FALSE(outcome);
    if (c.auth_failed) {
      EXPECT_TRUE(std::holds_alternative<connect_error::RelayAuthFailed>(outcome.error()));
    } else {
      EXPECT_TRUE(std::holds_alternative<connect_error::RelayTimeout>(outcome.error()));
    }
    // None of these codes leads to a second try, neither a repeat nor a fall back to version 5.
    EXPECT_EQ(registers_received().size(), 1u);
  }
}

TEST_F(RelayRegister, SilentRelayTimesOutAfterThreeSecondsWithoutRetry) {
  standin::Script script;
  script.faults.drop_first = 100;
  start_relay(script);
  auto node = make_node(relay_addr());
  // Spawned and not run to its end, because this thread has to move the clock while the
  // registration waits.
  auto fut = asio::co_spawn(runtime::executor(rt), as_optional(node->register_with_relay()), asio::use_future);
  // The timer must be armed before the clock moves; time advanced earlier would not count towards
  // the deadline.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; }));
  // Brackets the limit from both sides: at 2999 ms the call must still be waiting, and one more
  // millisecond makes the 3000 that end it.
  clock.advance(2999ms);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  ASSERT_EQ(fut.wait_for(kWaitLimit), std::future_status::ready);
  const auto outcome = *fut.get();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<connect_error::RelayTimeout>(outcome.error()));
  EXPECT_EQ(relay->counters().registers + relay->counters().dropped, 1u);
}

}  // namespace
}  // namespace kestrune::core::connection

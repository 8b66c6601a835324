// Relay frames from a socket playing the relay: registration fields and
// signals, errors, challenges to an existing registration, short blobs, and
// relayed datagrams.

#include <gtest/gtest.h>

#include "connection/support/relay_support.hpp"
#include "kestrune-core/crypto/key_proof.hpp"
#include "kestrune-core/log/capture.hpp"
#include "tools/relay_standin/relay_core.hpp"
#include "kestrune-core/connection/node_core.hpp"
#include "kestrune-core/connection/relay_register.hpp"

namespace kestrune::core::connection {
namespace {

using namespace testing;

// Sends hand-built relay frames to a node from a socket playing the relay, then checks what the
// node stored, signalled, logged and sent back. The fixture points the node at that socket; tests
// inject frames with registered() or send_frame() and read the effect from the registration
// snapshot, the signals, a capture sink or the socket. A successful signalled() takes the signal,
// so a test takes expected ones before it checks for silence. Handling is asynchronous, so a check
// that something did not happen comes after settle(), a bounded wait or an awaited effect of the
// same frame.
proto::RelayToken token_of(std::uint8_t b) {
  proto::RelayToken t;
  t.fill(b);
  return t;
}

class RelayFrames : public FakeRelayTest {
 protected:
  void SetUp() override { node = make_node(fake.addr(), creds); }
  // Handed over when a node is made. A test that needs other credentials sets them here and then
  // makes the node again, replacing the one from SetUp.
  RelayCredentials creds;
};

// Three registrations in a row, with ids 10, 10 and 11: reg_changed is raised for each of them,
// relay_id_changed only for the step from 10 to 11.
TEST_F(RelayFrames, RegisteredSetsTheFieldsAndSignalsANewIdOnly) {
  // Each registered() returns with the frame handled and its signals raised,
  // so a signal that is not stored by then never comes.
  const Bytes key = {0xff, 0xfe, 0x00};  // not UTF-8: still taken
  registered(10, token_of(1), ByteView(key));
  auto reg = snapshot_registration(*node);
  EXPECT_EQ(reg.relay_id, 10u);
  EXPECT_EQ(reg.auth_key, key);
  EXPECT_TRUE(signalled(rt, core_of(*node).reg_changed));
  EXPECT_FALSE(signalled(rt, *node->relay_id_changed(), 20ms));  // the first one is no change

  // A Registered without a key leaves the key stored by an earlier one in place instead of
  // clearing it.
  registered(10, token_of(2));  // same id, no key
  reg = snapshot_registration(*node);
  EXPECT_EQ(reg.auth_key, key);
  EXPECT_TRUE(signalled(rt, core_of(*node).reg_changed));
  EXPECT_FALSE(signalled(rt, *node->relay_id_changed(), 20ms));

  registered(11, token_of(3));
  EXPECT_EQ(relay_id(*node), 11u);
  EXPECT_TRUE(signalled(rt, core_of(*node).reg_changed));
  EXPECT_TRUE(signalled(rt, *node->relay_id_changed()));
}

// Both fields are filled and awaited first; otherwise the final checks would pass on a node that
// had never stored either.
TEST_F(RelayFrames, RegisteredClearsChallengeAndError) {
  send_frame(proto::AuthRequired{.password = false, .totp = false, .nonce = {}});
  ASSERT_TRUE(eventually([&] { return snapshot_registration(*node).challenge.has_value(); }));
  send_frame(proto::Error{.code = proto::RelayErrorCode::RelayFull, .message = "full"});
  ASSERT_TRUE(eventually([&] { return snapshot_registration(*node).last_error.has_value(); }));
  registered(4, token_of(4));
  const auto reg = snapshot_registration(*node);
  EXPECT_FALSE(reg.challenge);
  EXPECT_FALSE(reg.last_error);
}

TEST_F(RelayFrames, ErrorsAreLoggedAndVersionErrorsSignalledOnlyWhileRegistered) {
  struct Case {
    proto::RelayErrorCode code;
    std::string message;
    bool version_error;
  };
  // IncompatibleVersion counts as a version error whatever its text, Protocol only with the text
  // of kRelayVersionErrorText. The third case shows that similar wording is not enough.
  const std::vector<Case> cases = {
      {proto::RelayErrorCode::IncompatibleVersion, "whatever", true},
      {proto::RelayErrorCode::Protocol, std::string(kRelayVersionErrorText), true},
      {proto::RelayErrorCode::Protocol, "incompatible protocol version!", false},
      {proto::RelayErrorCode::Protocol, "bad frame", false},
      {proto::RelayErrorCode::RelayFull, "full", false},
  };
  registered(3, token_of(3));
  // Must be taken before the loop, or the first case would find this wake-up and fail its check
  // that an error raises no reg_changed.
  ASSERT_TRUE(signalled(rt, core_of(*node).reg_changed));  // the Registered's own wake-up
  for (const auto& c : cases) {
    // A new sink for each case, so the count of 1 covers this frame alone.
    log::CaptureSink cap;
    send_frame(proto::Error{.code = c.code, .message = c.message});
    settle();  // handled, its signals raised: silence from here on is final
    EXPECT_EQ(cap.count(log::Level::Warn, kHandlersLogTarget, kRelayErrorLog), 1u) << c.message;
    // The long limit applies only where the signal is due; where none is expected, 20 ms is enough
    // because the frame has already been handled.
    EXPECT_EQ(signalled(rt, *node->version_error(), c.version_error ? kWaitLimit : 20ms), c.version_error)
        << c.message;
    EXPECT_FALSE(signalled(rt, core_of(*node).reg_changed, 20ms)) << c.message;
    EXPECT_FALSE(snapshot_registration(*node).last_error) << c.message;
    EXPECT_EQ(relay_id(*node), 3u);
  }
  log::CaptureSink cap;
  send_frame(proto::Error{.code = proto::RelayErrorCode::RelayFull, .message = "full"});
  settle();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kRelayErrorLog,
                           {{"code", "RelayFull"}, {"message", "full"}}));
}

// The reverse of the registered case: the same IncompatibleVersion code is now kept in last_error
// and raises reg_changed, while version_error stays silent.
TEST_F(RelayFrames, ErrorBeforeRegistrationIsStoredAndWakesTheProcedure) {
  EXPECT_FALSE(signalled(rt, core_of(*node).reg_changed, 20ms));  // nothing stored from the start
  send_frame(proto::Error{.code = proto::RelayErrorCode::IncompatibleVersion, .message = "old"});
  settle();
  EXPECT_TRUE(signalled(rt, core_of(*node).reg_changed));
  EXPECT_EQ(snapshot_registration(*node).last_error, proto::RelayErrorCode::IncompatibleVersion);
  EXPECT_FALSE(signalled(rt, *node->version_error(), 20ms));
}

// Id 8 and its token must survive the relay's NotRegistered; the node asks again without first
// dropping what it holds.
TEST_F(RelayFrames, NotRegisteredSendsAPlainRegisterAndKeepsTheRegistration) {
  creds.relay_key = "team";
  node = make_node(fake.addr(), creds);
  registered(8, token_of(8));
  send_frame(proto::Error{.code = proto::RelayErrorCode::NotRegistered, .message = "who?"});
  const auto request = decode_request(fake.receive());
  ASSERT_TRUE(request);
  const auto* reg = std::get_if<proto::Register>(&*request);
  ASSERT_TRUE(reg);
  // No auth part even though a relay key is configured: the relay has sent no challenge, so there
  // is no nonce to answer.
  EXPECT_FALSE(reg->auth);
  EXPECT_EQ(reg->pubkey, node->public_key());
  const auto state = snapshot_registration(*node);
  EXPECT_EQ(state.relay_id, 8u);
  EXPECT_EQ(state.token, token_of(8));
}

TEST_F(RelayFrames, ChallengeToAnExistingRegistration) {
  struct Case {
    bool password, totp;
    std::optional<std::string> stored_password;
    bool answers;
  };
  // A challenge is answered when it asks for no TOTP code and any password it asks for is stored.
  // So password plus TOTP with "pw" stored gets no answer, while a challenge that asks for neither
  // is answered with the nonce alone.
  const std::vector<Case> cases = {
      {false, true, "pw", false},        {true, false, std::nullopt, false}, {true, true, "pw", false},
      {true, false, "pw", true},         {false, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    creds = RelayCredentials{.password = c.stored_password, .totp = std::nullopt};
    node = make_node(fake.addr(), creds);
    registered(12, token_of(12));
    log::CaptureSink cap;
    ByteArray<16> nonce;
    nonce.fill(0x77);
    send_frame(proto::AuthRequired{.password = c.password, .totp = c.totp, .nonce = nonce});
    if (!c.answers) {
      // The warning shows that the challenge was handled, so the empty socket means a refusal; the
      // 50 ms receive after it also catches a reply sent later than the warning.
      ASSERT_TRUE(eventually([&] { return cap.count(log::Level::Warn, kHandlersLogTarget, kReauthUnusableLog) == 1; }));
      EXPECT_TRUE(fake.nothing_pending());
      EXPECT_FALSE(decode_request(fake.receive(50ms)));
      continue;
    }
    const auto request = decode_request(fake.receive());
    ASSERT_TRUE(request);
    const auto* reg = std::get_if<proto::Register>(&*request);
    ASSERT_TRUE(reg && reg->auth);
    EXPECT_EQ(reg->auth->nonce, nonce);
    if (c.stored_password) {
      // The proof is SHA-256 over the nonce followed by the password: here sixteen bytes of 0x77,
      // then "pw".
      EXPECT_EQ(reg->auth->proof, crypto::sha256({nonce, as_bytes(std::string_view(*c.stored_password))}));
    } else {
      EXPECT_FALSE(reg->auth->proof);
    }
    EXPECT_EQ(cap.count(log::Level::Warn, kHandlersLogTarget, kReauthUnusableLog), 0u);
    // The registration itself stays as it was until the relay answers.
    EXPECT_EQ(relay_id(*node), 12u);
    // A registered node answers from its stored credentials and keeps no challenge, whereas an
    // unregistered one stores it, as RegisteredClearsChallengeAndError shows.
    EXPECT_FALSE(snapshot_registration(*node).challenge);
  }
}

TEST_F(RelayFrames, ShortRendezvousBlobsAreDroppedWithAWarning) {
  log::CaptureSink cap;
  // The same short blob goes into both frames; the different session numbers, 99 and 98, tie each
  // warning to its own frame.
  const Bytes blob(63, 1);
  send_frame(proto::Incoming{.from = 4, .from_addr = proto::SocketV4{{127, 0, 0, 1}, 5}, .session = 99, .hello = blob});
  send_frame(proto::PeerFound{
      .target = 4, .target_addr = proto::SocketV4{{127, 0, 0, 1}, 5}, .session = 98, .answer = blob, .rate_cap_kbps = 0});
  ASSERT_TRUE(eventually([&] {
    return cap.count(log::Level::Warn, kHandlersLogTarget, kHelloBlobShortLog) == 1 &&
           cap.count(log::Level::Warn, kHandlersLogTarget, kAnswerBlobShortLog) == 1;
  }));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kHelloBlobShortLog, {{"session", "99"}}));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersLogTarget, kAnswerBlobShortLog, {{"session", "98"}}));
}

TEST_F(RelayFrames, RelayedDataIsDeliveredAndOtherInnerMessagesIgnored) {
  SessionKeys keys;
  // The node's end holds the Responder cipher, so the test must seal as Initiator with the same
  // keys for the data to open.
  auto session = install(rt, *node, 41, session_to(fake.addr(), keys.cipher(crypto::Role::Responder, clock), true));
  const auto sealer = keys.cipher(crypto::Role::Initiator, clock);

  log::CaptureSink cap;
  const auto punch = proto::encode_punch(41, 1);
  // Names session 42, which is not installed; the session count of 1 at the end shows that a
  // relayed Hello creates none.
  const Bytes hello = proto::encode_peer_msg(proto::Hello{.session = 42, .pubkey = {}, .salt = {}});
  send_frame(proto::Relayed{.session = 41, .data = punch});
  send_frame(proto::Relayed{.session = 42, .data = hello});
  fake.send(node->local_addr(), tools::relay_standin::undecodable_frame());
  // Sent last, so its arrival also shows that the three ignored datagrams did not stop the node
  // from handling frames.
  send_frame(proto::Relayed{.session = 41, .data = data_datagram(41, 0, *sealer, Bytes{'h', 'i'})});
  const auto got = recv_within(rt, session);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Bytes{'h', 'i'}));
  EXPECT_FALSE(decode_request(fake.receive(50ms)));  // no PunchAck, no answer to the Hello
  EXPECT_EQ(run(rt, [&]() -> asio::awaitable<std::size_t> {
              auto state = co_await lock_state(core_of(*node));
              co_return state->sessions.size();
            }()),
            1u);
  EXPECT_TRUE(cap.of_target(kHandlersLogTarget).empty()) << cap.dump();
}

TEST_F(RelayFrames, RelayedDataBelongsToTheSessionTheFrameNames) {
  // The relay routes by the frame's session; the id inside the carried
  // message is the sender's word alone and picks no session.
  SessionKeys keys;
  // Both sessions share one set of keys, so either could open either datagram. Only the routing
  // decides who gets the data, and a wrong choice shows as the wrong payload, not as a failed
  // decryption.
  auto named = install(rt, *node, 41, session_to(fake.addr(), keys.cipher(crypto::Role::Responder, clock), true));
  auto inner = install(rt, *node, 42, session_to(fake.addr(), keys.cipher(crypto::Role::Responder, clock), true));
  const auto sealer = keys.cipher(crypto::Role::Initiator, clock);

  // The ids are crossed: the frame for 41 carries a message marked 42, and the other way round.
  // Each payload spells the session that must receive it.
  send_frame(proto::Relayed{.session = 41, .data = data_datagram(42, 0, *sealer, Bytes{'4', '1'})});
  send_frame(proto::Relayed{.session = 42, .data = data_datagram(41, 1, *sealer, Bytes{'4', '2'})});
  EXPECT_EQ(recv_within(rt, named), (Bytes{'4', '1'}));
  EXPECT_EQ(recv_within(rt, inner), (Bytes{'4', '2'}));
  // Lets a stray second delivery arrive before both queues are checked to be empty.
  settle();
  EXPECT_FALSE(named.try_recv());
  EXPECT_FALSE(inner.try_recv());
}

}  // namespace
}  // namespace kestrune::core::connection

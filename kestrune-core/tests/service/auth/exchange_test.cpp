// A viewer and a host on one machine authenticate a fresh session and, after
// a proof, both run on the keys derived from it.

#include <gtest/gtest.h>

#include "service/auth/support/auth_pair.hpp"

namespace kestrune::core::service::auth {
namespace {

using namespace testing;

// One row of the proof table: what the viewer enters, what the host holds, and the kind of secret
// the host should log.
struct ProofCase {
  const char* name;
  std::string typed;
  // Set only for a session link; the host is expected to log the same value.
  std::optional<std::string> link;
  HostSecrets secrets;
  SecretKind kind;
};

class Exchange : public AuthPair {
 protected:
  // After the old keys' grace has run out on both ends, traffic still flows both ways.
  void expect_traffic_after_grace(SessionPair& p) {
    // One second past the grace, old keys no longer help, so the ping and pong pass only if both
    // ends hold the same current keys. After a refused proof, the same check shows that the
    // original keys did not expire.
    clock.advance(crypto::kPreviousKeyGrace + std::chrono::seconds(1));
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(send(p.viewer, Message{Message::Ping{}}));
    auto at_host = recv(p.host);
    ASSERT_TRUE(at_host);
    EXPECT_TRUE(at_host->is<Message::Ping>());
    ASSERT_TRUE(send(p.host, Message{Message::Pong{}}));
    auto at_viewer = recv(p.viewer);
    ASSERT_TRUE(at_viewer);
    EXPECT_TRUE(at_viewer->is<Message::Pong>());
  }
};

TEST_F(Exchange, EachKindOfSecretIsProvedAndSwitchesBothEnds) {
  // The first row matches only if blanks, dashes and case are ignored. The second also gives the
  // host a one-time secret, so trying the typed text as one-time first would add an extra entry to
  // the logged kinds.
  const ProofCase cases[] = {
      {"one-time typed with blanks and dashes", " ABCD-EFGH ", std::nullopt, {.otp = "abcdefgh"}, SecretKind::otp},
      {"eight characters with a 1 are permanent", "abcd1fgh", std::nullopt, {.otp = "zzzzzzzz", .permanent = "abcd1fgh"},
       SecretKind::permanent},
      {"eight characters with an o are permanent", "abcdofgh", std::nullopt, {.permanent = "abcdofgh"},
       SecretKind::permanent},
      {"session link", "link secret", std::string("L-42"), {.link = std::pair{std::string("L-42"), std::string("link secret")}},
       SecretKind::link},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p = v6_pair(++id);
    // The host runs alongside as a future, because the viewer's authenticate needs a peer that
    // answers. Its log is read only after finish.
    auto host = launch(run_host(p.host, clock, c.secrets));
    const auto outcome = run(authenticate(p.viewer, c.typed, c.link));
    const HostLog log = finish(host);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AuthOutcome::Accepted);
    // Comparing whole vectors also checks the number of attempts: exactly one per row.
    EXPECT_EQ(log.kinds, std::vector<SecretKind>{c.kind});
    EXPECT_EQ(log.links, std::vector<std::string>{c.link.value_or("")});
    EXPECT_EQ(log.outcomes, std::vector<PakeOutcome>{PakeOutcome::Verified});
    // Switched: nothing left to bind a second proof to.
    EXPECT_FALSE(bound(p.viewer));
    EXPECT_FALSE(bound(p.host));
    expect_traffic_after_grace(p);
  }
}

TEST_F(Exchange, OldKeyPayloadsOpenForFiveSecondsAfterTheSwitchOnly) {
  SessionPair p = v6_pair(7);
  auto host = launch(run_host(p.host, clock, {.otp = "abcdefgh"}));
  ASSERT_EQ(run(authenticate(p.viewer, "abcdefgh", std::nullopt)).value(), AuthOutcome::Accepted);
  finish(host);

  FakeSocket stray;
  // These ciphers stand for the keys in use before the proof. Each is used towards the opposite
  // end: the responder's to the viewer, the initiator's to the host.
  const auto old_host_cipher = keys.cipher(Role::Responder, clock);
  const auto old_viewer_cipher = keys.cipher(Role::Initiator, clock);
  const Bytes pong = Message::encode(Message{Message::Pong{}});
  const Bytes ping = Message::encode(Message{Message::Ping{}});

  // Within the grace: old keys still open at both ends.
  stray.send(viewer_node->local_addr(), connection::testing::data_datagram(7, 1000, *old_host_cipher, pong));
  auto v = recv(p.viewer);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is<Message::Pong>());
  stray.send(host_node->local_addr(), connection::testing::data_datagram(7, 1000, *old_viewer_cipher, ping));
  auto h = recv(p.host);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is<Message::Ping>());

  // The clock moves by exactly the grace, so the limit itself already counts as expired.
  clock.advance(crypto::kPreviousKeyGrace);
  // After it: the old-key payload is dropped; the next thing the viewer reads is the host's real one.
  stray.send(viewer_node->local_addr(), connection::testing::data_datagram(7, 1001, *old_host_cipher, pong));
  // Ok differs from the stray Pong, so reading Ok first shows that the stray was not delivered.
  // Bye does the same for the host below.
  ASSERT_TRUE(send(p.host, Message{Message::Ok{}}));
  v = recv(p.viewer);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is<Message::Ok>());
  stray.send(host_node->local_addr(), connection::testing::data_datagram(7, 1001, *old_viewer_cipher, ping));
  ASSERT_TRUE(send(p.viewer, Message{Message::Bye{}}));
  h = recv(p.host);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is<Message::Bye>());
  // Empty queues at both ends rule out a stray that was merely delivered late.
  EXPECT_FALSE(p.viewer.try_recv());
  EXPECT_FALSE(p.host.try_recv());
}

TEST_F(Exchange, WrongSecretIsRefusedOnBothSidesAndTheKeysStay) {
  SessionPair p = v6_pair(8);
  auto host = launch(run_host(p.host, clock, {.otp = "abcdefgh"}));
  // Only the last character differs from the host's secret.
  const auto outcome = run(authenticate(p.viewer, "abcdefgj", std::nullopt));
  const HostLog log = finish(host);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AuthOutcome::Denied);
  EXPECT_EQ(log.outcomes, std::vector<PakeOutcome>{PakeOutcome::Rejected});
  // Still bound, unlike after an accepted proof: a refusal does not switch keys.
  EXPECT_TRUE(bound(p.viewer));
  EXPECT_TRUE(bound(p.host));
  expect_traffic_after_grace(p);
}

TEST_F(Exchange, NeedSecretAfterAFailedOneTimeProof) {
  struct Case {
    const char* name;
    std::string typed;
    HostSecrets secrets;
    int tries;
    AuthOutcome outcome;
    std::vector<SecretKind> kinds;
  };
  // In the first row the typed text fails as a one-time secret, then matches as the permanent one.
  // The second row allows three tries but expects two kinds, so it is the viewer that stops after
  // a single retry. In the third the host has no permanent secret, and no retry is made.
  const Case cases[] = {
      {"one retry as the permanent password", "ABCD EFGH", {.otp = "zzzzzzzz", .permanent = "ABCD EFGH"}, 3,
       AuthOutcome::Accepted, {SecretKind::otp, SecretKind::permanent}},
      {"only one retry", "abcdefgh", {.otp = "zzzzzzzz", .permanent = "nope-1234"}, 3, AuthOutcome::PasswordRequired,
       {SecretKind::otp, SecretKind::permanent}},
      {"no permanent offered", "abcdefgh", {.otp = "zzzzzzzz"}, 3, AuthOutcome::PasswordRequired, {SecretKind::otp}},
  };
  std::uint64_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair p = v6_pair(++id);
    auto host = launch(run_host(p.host, clock, c.secrets, c.tries));
    const auto outcome = run(authenticate(p.viewer, c.typed, std::nullopt));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    // An accepted proof ends the host by itself. Otherwise it is still waiting for a message, and
    // finish would block unless the clock reaches that deadline.
    if (c.outcome != AuthOutcome::Accepted) {
      // The host waits for a further attempt that does not come.
      await_timer();
      clock.advance(kFirstMessageTimeout);
    }
    const HostLog log = finish(host);
    EXPECT_EQ(log.kinds, c.kinds);
  }
}

TEST_F(Exchange, VersionFiveHostGetsThePasswordAsTyped) {
  // Blanks, capitals and the dash must reach the host unchanged, unlike a one-time secret, where
  // they are ignored. An empty password is also passed on and accepted here.
  for (std::string typed : {std::string("  Pass-Word "), std::string()}) {
    SessionPair p = v5_pair(typed.empty() ? 301 : 300);
    auto host = launch(run_host(p.host, clock, {.v5_password = typed}));
    const auto outcome = run(authenticate(p.viewer, typed, std::nullopt));
    const HostLog log = finish(host);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AuthOutcome::Accepted);
    EXPECT_EQ(log.v5_password, typed);
  }
}

TEST_F(Exchange, NoPasswordSendsPakeSkipAndNeedSecretAsksForOne) {
  SessionPair p = v6_pair(400);
  auto host = launch(run_host(p.host, clock, {.otp = "abcdefgh", .permanent = "permanent"}));
  const auto outcome = run(authenticate(p.viewer, "", std::nullopt));
  const HostLog log = finish(host);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AuthOutcome::PasswordRequired);
  // The host holds both kinds of secret, yet logs no attempt at either: the viewer skipped the
  // proof instead of trying one.
  EXPECT_TRUE(log.skipped);
  EXPECT_TRUE(log.kinds.empty());
}

TEST_F(Exchange, HostWaitsSixtySecondsForTheFirstMessageOnTheClock) {
  SessionPair p = v6_pair(500);
  auto host = launch(run_host(p.host, clock, {.otp = "abcdefgh"}));
  // The host must have set its timer before the clock moves. A deadline counted from the already
  // advanced time would not be reached by the steps below.
  await_timer();
  clock.advance(kFirstMessageTimeout - std::chrono::seconds(1));
  // This is a short wait in real time, giving a host that ends too early the chance to show it.
  // One second of clock time is still left.
  EXPECT_EQ(host.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  const HostLog log = finish(host);
  EXPECT_TRUE(log.timed_out);
  // The session stays usable after the deadline.
  ASSERT_TRUE(send(p.viewer, Message{Message::PakeSkip{}}));
  // The timed-out receive neither closed the session nor left anything behind that would take this
  // message, so a new receive gets it.
  EXPECT_TRUE(std::holds_alternative<first::PakeSkip>(run(recv_message(p.host))));
}

}  // namespace
}  // namespace kestrune::core::service::auth

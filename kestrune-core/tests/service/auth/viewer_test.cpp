// The viewer's driver against a host that sends exactly what each case needs.

#include <gtest/gtest.h>

#include "service/auth/support/auth_pair.hpp"
#include "kestrune-core/connection/node_core.hpp"

namespace kestrune::core::service::auth {
namespace {

using namespace testing;

// The one-time form drops spaces and dashes and lowers the case, so it survives being retyped. The
// permanent form keeps each byte, outer spaces included. A link secret becomes the 64 hex
// characters of its digest as text, not the 32 raw bytes.
TEST(PakeSecret, EachKindHasItsForm) {
  EXPECT_EQ(pake_secret(SecretKind::otp, " ABCD-EFGH "), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(pake_secret(SecretKind::permanent, " Ab-C "), (Bytes{' ', 'A', 'b', '-', 'C', ' '}));
  // SHA-256 of "abc".
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(link_secret_digest("abc"), digest);
  EXPECT_EQ(pake_secret(SecretKind::link, "abc"), Bytes(digest.begin(), digest.end()));
}

TEST(PakeSecret, OneTimeShape) {
  // The shape is eight characters once spaces and dashes are gone, so "a b c d 2 3 4 5" passes,
  // while seven or nine fail. The look-alikes 0, 1, i, l and o are refused, as is a letter outside
  // ASCII.
  const std::pair<const char*, bool> cases[] = {
      {" ABCD-EFGH ", true}, {"abcdefgh", true},   {"a b c d 2 3 4 5", true}, {"abcd1fgh", false},
      {"abcdofgh", false},   {"abcd0fgh", false},  {"abcdifgh", false},       {"abcdlfgh", false},
      {"abcdefg", false},    {"abcdefghj", false}, {"", false},               {"abcdéfgh", false},
  };
  for (const auto& [typed, shape] : cases) EXPECT_EQ(has_one_time_shape(typed), shape) << typed;
}

// Runs authenticate() as a background task while the test answers as the host. The viewer end
// belongs to that task until finish(), so tests check it afterwards.
class ViewerSteps : public AuthPair {
 protected:
  // Also takes the PakeStart off the host's queue, so whatever is read next is something the
  // viewer sent later.
  first::PakeStart host_first(Session& host) {
    auto m = run(recv_message(host));
    auto* start = std::get_if<first::PakeStart>(&m);
    if (!start) throw std::runtime_error("no PakeStart");
    return *start;
  }
};

TEST_F(ViewerSteps, ShortSharesAndNonMessagesAreIgnoredAndOkWithoutAProofSwitchesNothing) {
  SessionPair p = v6_pair(1);
  auto viewer = launch(authenticate(p.viewer, "abcdefgh", std::nullopt));
  const first::PakeStart start = host_first(p.host);
  EXPECT_EQ(start.kind, SecretKind::otp);
  ASSERT_TRUE(run(p.host.send_message(Bytes{0xff, 0x00})));
  // The tag has its proper 64 bytes, which leaves the share length as the one thing wrong with
  // these replies.
  for (std::size_t n : {31u, 33u})
    ASSERT_TRUE(send(p.host, Message{Message::PakeReply{.yb = Bytes(n, 7), .tag = Bytes(64, 1)}}));
  ASSERT_TRUE(send(p.host, Message{Message::Ok{}}));
  EXPECT_EQ(finish(viewer).value(), AuthOutcome::Accepted);
  // Nothing but the PakeStart came from the viewer.
  EXPECT_FALSE(p.host.try_recv());
  // No proof was run, so the verdict ends the exchange with the session still on its original
  // keys.
  EXPECT_TRUE(bound(p.viewer));
}

TEST_F(ViewerSteps, WrongHostTagGetsAnEmptyConfirmAndNoSwitch) {
  SessionPair p = v6_pair(2);
  auto viewer = launch(authenticate(p.viewer, "abcdefgh", std::nullopt));
  host_first(p.host);
  // Both lengths are right here, so the reply is processed and fails on the tag's value, unlike
  // the replies of 31 and 33 bytes above that are skipped.
  ASSERT_TRUE(send(p.host, Message{Message::PakeReply{.yb = Bytes(32, 9), .tag = Bytes(64, 1)}}));
  auto confirm = recv(p.host);
  ASSERT_TRUE(confirm);
  ASSERT_TRUE(confirm->is<Message::PakeConfirm>());
  EXPECT_TRUE(std::get<Message::PakeConfirm>(confirm->value).tag.empty());
  // The empty confirm does not end the exchange: the viewer goes on waiting for the host's
  // verdict.
  ASSERT_TRUE(send(p.host, Message{Message::Denied{}}));
  EXPECT_EQ(finish(viewer).value(), AuthOutcome::Denied);
  EXPECT_TRUE(bound(p.viewer));
}

TEST_F(ViewerSteps, ASecondPakeReplyAfterTheProofIsIgnored) {
  SessionPair p = v6_pair(3);
  auto viewer = launch(authenticate(p.viewer, "abcdefgh", std::nullopt));
  auto host = launch(accept_peer(p.host, host_first(p.host), pake_secret(SecretKind::otp, "abcdefgh"), clock));
  // Must be finished before the next sends. From here the host has switched, so the extra reply
  // and the Ok travel under the new keys.
  EXPECT_EQ(finish(host), PakeOutcome::Verified);
  ASSERT_TRUE(send(p.host, Message{Message::PakeReply{.yb = Bytes(32, 9), .tag = Bytes(64, 1)}}));
  ASSERT_TRUE(send(p.host, Message{Message::Ok{}}));
  EXPECT_EQ(finish(viewer).value(), AuthOutcome::Accepted);
  // accept_peer consumed the single confirm, so anything queued now would be an answer to the
  // second reply.
  EXPECT_FALSE(p.host.try_recv());
}

TEST_F(ViewerSteps, VerdictsAndWhatEndsTheExchange) {
  struct Case {
    const char* name;
    Bytes payload;
    AuthOutcome outcome;
  };
  // NeedPassword and NeedSecret lead to the same outcome, as in both cases the caller has to ask
  // the user and try again.
  const Case cases[] = {
      {"Denied", Message::encode(Message{Message::Denied{}}), AuthOutcome::Denied},
      {"NeedPassword", Message::encode(Message{Message::NeedPassword{}}), AuthOutcome::PasswordRequired},
      {"NeedSecret", Message::encode(Message{Message::NeedSecret{.kinds = {SecretKind::otp, SecretKind::permanent}}}),
       AuthOutcome::PasswordRequired},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A verdict ends the exchange, so each case gets a new session, with ids 11 to 13.
    SessionPair p = v6_pair(++id);
    // No password: PakeSkip, and a NeedSecret cannot be retried without one.
    auto viewer = launch(authenticate(p.viewer, "", std::nullopt));
    EXPECT_TRUE(std::holds_alternative<first::PakeSkip>(run(recv_message(p.host))));
    ASSERT_TRUE(run(p.host.send_message(c.payload)));
    EXPECT_EQ(finish(viewer).value(), c.outcome);
  }
}

TEST_F(ViewerSteps, AFailedSendIsTheErrorText) {
  SessionPair p = v6_pair(4);
  // The lambda's captures live in a temporary that lasts until the end of this full expression.
  // run() blocks until the coroutine is done, so they stay valid; a coroutine launched and left
  // running would outlive them.
  run([&]() -> asio::awaitable<void> {
    auto state = co_await lock_state(core_of(*viewer_node));
    // The key must equal the id given to v6_pair above. With the entry gone from the node, the
    // first send fails, and authenticate reports that as text and not as an outcome.
    state->sessions.erase(4);
  }());
  const auto outcome = run(authenticate(p.viewer, "abcdefgh", std::nullopt));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), connection::kDirectFailedText);
}

}  // namespace
}  // namespace kestrune::core::service::auth

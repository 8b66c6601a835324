// The host's steps against a viewer that sends exactly what each case needs.

#include <gtest/gtest.h>

#include "service/auth/support/auth_pair.hpp"

namespace kestrune::core::service::auth {
namespace {

using namespace testing;
namespace cpace = v6::cpace;

// Runs the host functions for real while the test plays the viewer message by message. The helpers
// throw on an unexpected message, since they return values and cannot use ASSERT.
class HostSteps : public AuthPair {
 protected:
  Bytes otp_secret = pake_secret(SecretKind::otp, "abcdefgh");

  // Viewer side: PakeStart for `password` as a one-time secret; the state to finish with.
  cpace::InitiatorState viewer_start(Session& viewer, const std::string& password = "abcdefgh") {
    // The returned state belongs to this one PakeStart. finish_pake consumes it together with the
    // host's reply, so a test that wants to complete the proof must keep it.
    auto s = run(start_pake(viewer, SecretKind::otp, "", password));
    if (!s) throw std::runtime_error("start_pake");
    return std::move(s).value();
  }
  // Returns a copy, because `start` points into the local variant `m`. Taking the PakeStart off
  // the queue here matters too: accept_peer is handed the parsed message and does not read it
  // itself.
  first::PakeStart host_first(Session& host) {
    auto m = run(recv_message(host));
    auto* start = std::get_if<first::PakeStart>(&m);
    if (!start) throw std::runtime_error("no PakeStart");
    return *start;
  }
  reply::PakeReply viewer_reply(Session& viewer) {
    auto r = run(recv_reply(viewer));
    auto* pr = std::get_if<reply::PakeReply>(&r);
    if (!pr) throw std::runtime_error("no PakeReply");
    return *pr;
  }
};

TEST_F(HostSteps, FirstMessageIsClassified) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::size_t> index;  // of the FirstMessage alternative; none: wait gives nothing
  };
  // The fill value is arbitrary; what varies is the length. A share of 32 bytes is classified as
  // PakeStart, while 31 and 33 give no message.
  const auto pake = [](std::size_t ya) {
    return Message::encode(Message{Message::PakeStart{.kind = SecretKind::permanent, .link = "", .ya = Bytes(ya, 9)}});
  };
  const Bytes junk{'{', 'x'};
  const Case cases[] = {
      {"Auth", Message::encode(Message{Message::Auth{.password = "pw"}}), 0},
      {"PakeStart", pake(32), 1},
      {"PakeSkip", Message::encode(Message{Message::PakeSkip{}}), 2},
      {"31-byte share", pake(31), std::nullopt},
      {"33-byte share", pake(33), std::nullopt},
      {"another message", Message::encode(Message{Message::Ping{}}), std::nullopt},
      {"not a message", junk, std::nullopt},
  };
  // One session serves all the cases, so each wait has to consume exactly one payload. A leftover
  // would be read by the next case and show up there.
  SessionPair p = v6_pair(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(p.viewer.send_message(c.payload)));
    // The deadline is an absolute time on the manual clock, which this test does not advance. An
    // empty result here therefore means a refused payload, and timed_out must stay false.
    const FirstWait got = run(wait_first_message(p.host, clock, clock.now() + kFirstMessageTimeout));
    EXPECT_FALSE(got.timed_out);
    ASSERT_EQ(got.message.has_value(), c.index.has_value());
    if (c.index) {
      EXPECT_EQ(got.message->index(), *c.index);
    }
  }
}

TEST_F(HostSteps, NeedSecretKeepsTheCallersOrder) {
  SessionPair p = v6_pair(2);
  // Both orders are tried, so a sender that sorted the kinds would fail one of the two rounds.
  for (const auto& kinds : {std::vector{SecretKind::otp, SecretKind::permanent},
                            std::vector{SecretKind::permanent, SecretKind::otp}}) {
    ASSERT_TRUE(run(send_need_secret(p.host, kinds)));
    auto r = run(recv_reply(p.viewer));
    ASSERT_TRUE(std::holds_alternative<reply::NeedSecret>(r));
    EXPECT_EQ(std::get<reply::NeedSecret>(r).kinds, kinds);
  }
  ASSERT_TRUE(run(send_need_password(p.host)));
  EXPECT_TRUE(std::holds_alternative<reply::NeedPassword>(run(recv_reply(p.viewer))));
}

TEST_F(HostSteps, WithoutASecretTheReplyIsWellFormedAndEveryConfirmFails) {
  SessionPair p = v6_pair(3);
  auto state = viewer_start(p.viewer);
  // The argument host_first(p.host) is evaluated on the test thread before the task starts, so the
  // PakeStart is already off the queue when accept_peer runs. The missing secret is passed as
  // nullopt, and the viewer still gets a reply with a full 64-byte tag.
  auto host = launch(accept_peer(p.host, host_first(p.host), std::nullopt, clock));
  const reply::PakeReply r = viewer_reply(p.viewer);
  EXPECT_EQ(r.tag.size(), 64u);
  // The viewer cannot verify a reply over a random secret and says so with an empty tag.
  auto proved = run(finish_pake(p.viewer, std::move(state), r.yb, r.tag));
  ASSERT_TRUE(proved);
  // A tag that does not verify is a successful call with the value false; an error is kept for a
  // failed exchange such as a broken send.
  EXPECT_FALSE(*proved);
  EXPECT_EQ(finish(host), PakeOutcome::Rejected);
  EXPECT_TRUE(bound(p.viewer));
  EXPECT_TRUE(bound(p.host));
}

TEST_F(HostSteps, ConfirmTagsOfTheWrongSizeOrValueAreRejected) {
  // The first three lengths are wrong. 64 is the right length, so there the filler value alone
  // causes the rejection.
  const std::size_t sizes[] = {0, 63, 65, 64};
  std::uint64_t id = 10;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Each size gets a session of its own, with ids 11 to 14, so a refused proof cannot influence
    // the next round.
    SessionPair p = v6_pair(++id);
    viewer_start(p.viewer);
    auto host = launch(accept_peer(p.host, host_first(p.host), otp_secret, clock));
    // Reading the reply shows that the host has answered the PakeStart. The initiator state is
    // dropped, because the confirm tag is made by hand.
    viewer_reply(p.viewer);
    ASSERT_TRUE(send(p.viewer, Message{Message::PakeConfirm{.tag = Bytes(size, 0x5a)}}));
    EXPECT_EQ(finish(host), PakeOutcome::Rejected);
    EXPECT_TRUE(bound(p.host));
  }
}

TEST_F(HostSteps, PingsDoNotExtendTheFifteenSecondWait) {
  SessionPair p = v6_pair(20);
  auto state = viewer_start(p.viewer);
  auto host = launch(accept_peer(p.host, host_first(p.host), otp_secret, clock));
  const reply::PakeReply r = viewer_reply(p.viewer);
  for (int i = 0; i < 7; ++i) {
    // Advancing before the host has set its timer would start its deadline from a later time. The
    // seven rounds add up to 14 seconds, and the last second below reaches 15.
    await_timer();
    ASSERT_TRUE(send(p.viewer, Message{Message::Ping{}}));
    clock.advance(std::chrono::seconds(2));
  }
  await_timer();
  // Twenty milliseconds of real time give the host a chance to finish wrongly at 14 seconds.
  EXPECT_EQ(host.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(finish(host), PakeOutcome::Rejected);
  // A confirmation after the deadline is left for whoever reads next; no switch happened.
  auto proved = run(finish_pake(p.viewer, std::move(state), r.yb, r.tag));
  ASSERT_TRUE(proved && *proved);
  // The host still opens this confirmation with the keys it had before, as it has not switched.
  auto late = recv(p.host);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->is<Message::PakeConfirm>());
  EXPECT_TRUE(bound(p.host));
}

TEST_F(HostSteps, ProofWithinTheDeadlineIsVerifiedOnceOnly) {
  SessionPair p = v6_pair(30);
  auto state = viewer_start(p.viewer);
  auto host = launch(accept_peer(p.host, host_first(p.host), otp_secret, clock));
  const reply::PakeReply r = viewer_reply(p.viewer);
  await_timer();
  // Stops one second short of the limit. The Ping that follows must be passed over, and the proof
  // behind it still has to count.
  clock.advance(kPakeConfirmTimeout - std::chrono::seconds(1));
  ASSERT_TRUE(send(p.viewer, Message{Message::Ping{}}));
  auto proved = run(finish_pake(p.viewer, std::move(state), r.yb, r.tag));
  ASSERT_TRUE(proved && *proved);
  EXPECT_EQ(finish(host), PakeOutcome::Verified);
  EXPECT_FALSE(bound(p.host));

  // A second PakeStart is refused before anything is sent.
  ASSERT_TRUE(send(p.viewer, Message{Message::PakeStart{.kind = SecretKind::otp, .link = "", .ya = Bytes(r.yb.begin(), r.yb.end())}}));
  EXPECT_EQ(run(accept_peer(p.host, host_first(p.host), otp_secret, clock)), PakeOutcome::Rejected);
  // If the refused PakeStart had produced a reply, the viewer would read that first. Getting Ok as
  // the next message shows that nothing else was sent.
  ASSERT_TRUE(send(p.host, Message{Message::Ok{}}));
  EXPECT_TRUE(std::holds_alternative<reply::Ok>(run(recv_reply(p.viewer))));
}

TEST_F(HostSteps, VersionFiveSessionCannotRunAProof) {
  SessionPair p = v5_pair(40);
  // The start is built by hand because start_pake fails on a version 5 session, as the second half
  // of the test checks. The share has the proper size, so the session version is the reason for
  // the refusal.
  first::PakeStart start{.kind = SecretKind::otp};
  start.ya.fill(9);
  EXPECT_EQ(run(accept_peer(p.host, start, otp_secret, clock)), PakeOutcome::Rejected);
  const auto err = run(start_pake(p.viewer, SecretKind::otp, "", "abcdefgh"));
  ASSERT_FALSE(err);
  EXPECT_EQ(connection::connect_error_text(err.error()), connection::kDirectFailedText);
}

}  // namespace
}  // namespace kestrune::core::service::auth

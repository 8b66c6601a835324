// A guest machine's server calls with its guest key, and a viewer's claim
// of this machine for its account's AI agents.

#include <gtest/gtest.h>

#include <set>

#include "app/account/api/call.hpp"
#include "app/account/guest_agent.hpp"
#include "app/account/relay_access.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/user.hpp"
#include "app/i18n/tr.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "link_support.hpp"
#include "tools/account_standin/account_core.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace wire = core::service::wire;
using core::log::Level;

// All claims in these tests carry this session number, and the refusal checks look for it as the
// sid field of the log record.
constexpr std::uint64_t kGuestClaimSid = 31;

// Both parameters are taken by value, so the coroutine frame owns them and the task can outlive
// the launch call that started it. The outcome travels through the claim's own channel; the 0 only
// says that the task ended.
core::runtime::Task<int> guest_claim_run(shell::AppHandle app, guest_agent::ClaimRequest claim) {
  co_await guest_agent::accept_claim(std::move(app), std::move(claim));
  co_return 0;
}

class GuestAgent : public LinkFixture {
 protected:
  // A guest with a relay grant; its key.
  std::string guest_with_key() {
    account().with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.guest = true;
    });
    script("relay-address relay.test:3\n");
    auto grant = run(fetch_relay_access(app_, true));
    EXPECT_TRUE(grant.ok()) << (grant.ok() ? "" : grant.error());
    // ASSERT macros need a void function, so a failed fetch is recorded with EXPECT above and
    // comes back as an empty key instead of value() being called on an error.
    return grant.ok() ? grant.value().key : std::string();
  }
  // Changes the stored flags only and makes no server call, so a test decides itself when a push
  // sends them.
  void consent(bool agent, bool shell) {
    account().with([&](Account::Fields& f) {
      f.file.allow_agent = agent;
      f.file.allow_shell = shell;
    });
  }
  std::vector<standin::RequestRecord> guest_puts() const {
    std::vector<standin::RequestRecord> out;
    for (auto& r : standin_->requests())
      if (r.path() == guest_agent::kGuestPath && r.method == "PUT") out.push_back(r);
    return out;
  }
  // A body that does not parse becomes a default json::Value, so the caller's comparison fails
  // rather than the helper.
  static json::Value body_of(const standin::RequestRecord& r) {
    auto v = json::Value::parse(r.body);
    return v.ok() ? std::move(v).value() : json::Value();
  }
  // The lambda returns by value, so a test holds a snapshot that a later push or claim cannot
  // alter. The comparisons with an earlier record rely on this.
  std::optional<json::Value> guest_record() {
    return account().with([](Account::Fields& f) { return f.guest_agent; });
  }
  // Runs one claim to its end; the AgentClaimed texts it queued.
  std::vector<std::string> claim(std::string token, bool view_only) {
    // The claim runs to its end before anything is read, so the queue needs room for its reply: a
    // full queue would be waited on and run would not come back.
    auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
    run(guest_claim_run(app_, guest_agent::ClaimRequest{std::move(token), kGuestClaimSid, view_only, std::move(tx)}));
    std::vector<std::string> out;
    // Drains what is queued without waiting. A message of another type becomes a marker text, so a
    // caller that compares the whole vector also notices stray or repeated messages.
    while (auto m = rx.try_receive()) {
      auto* claimed = std::get_if<wire::AgentClaimed>(&*m);
      out.push_back(claimed ? claimed->error : "(another message)");
    }
    return out;
  }
  std::size_t claim_requests() const { return requests_to("POST", guest_agent::kClaimsPath); }
};

TEST_F(GuestAgent, WithoutAKeyNothingIsSent) {
  // Guest mode is set by hand and fetch_relay_access is not called, so this guest has no key to
  // sign a request with.
  account().with([&](Account::Fields& f) {
    f.file.server = standin_->base_url();
    f.file.guest = true;
  });
  auto r = run(guest_agent::guest_request(app_, "PUT", "/v1/guest", json::Value::object()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AccountError::from_message(std::string(i18n::tr("guest.aiNoKey"))));
  auto p = run(guest_agent::push_guest_settings(app_));
  EXPECT_FALSE(p.ok());
  EXPECT_TRUE(guest_puts().empty());
}

TEST_F(GuestAgent, PushSendsTheConsentAndKeepsTheGuestRecord) {
  const std::string key = guest_with_key();
  struct Case {
    bool agent;
    bool shell;
    std::string body;
  };
  // The first row stores shell on and agent off, yet false goes out for both: the shell consent is
  // sent as on only together with the agent consent. The other rows go out as stored.
  for (const Case& c : {Case{false, true, R"({"allow_agent":false,"allow_shell":false})"},
                        Case{true, false, R"({"allow_agent":true,"allow_shell":false})"},
                        Case{true, true, R"({"allow_agent":true,"allow_shell":true})"}}) {
    consent(c.agent, c.shell);
    auto r = run(guest_agent::push_guest_settings(app_));
    ASSERT_TRUE(r.ok()) << r.error().detail;
    auto sent = guest_puts().back();
    EXPECT_EQ(body_of(sent).to_text(), c.body);
    EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer " + key);
    ASSERT_TRUE(guest_record()) << "the answer's guest is kept";
    EXPECT_TRUE(guest_record()->is_object());
  }
}

TEST_F(GuestAgent, FailuresComeBackAsTheyAreAndEndNothing) {
  guest_with_key();
  consent(true, false);
  auto first = run(guest_agent::push_guest_settings(app_));
  ASSERT_TRUE(first.ok());
  // The first push filled the record; this copy is what both odd answers below must leave in
  // place.
  const auto kept = guest_record();
  // The answers are served in the order written: the next push gets the 401 and the one after it
  // the 200 whose guest is a number.
  script("answer PUT /v1/guest 1 401 json {\"detail\":\"unknown guest\"}\n"
         "answer PUT /v1/guest 1 200 json {\"guest\":5}\n");
  auto refused = run(guest_agent::push_guest_settings(app_));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, std::optional<std::uint16_t>(401));
  EXPECT_EQ(refused.error().detail, "unknown guest");
  EXPECT_TRUE(account().is_guest()) << "a 401 ends nothing here";
  EXPECT_EQ(guest_record(), kept);
  // A guest member that is not an object changes nothing, and the push still succeeds.
  auto odd = run(guest_agent::push_guest_settings(app_));
  EXPECT_TRUE(odd.ok());
  EXPECT_EQ(guest_record(), kept);
}

TEST_F(GuestAgent, TurnOffSendsBothFalseWithItsOwnCopiesAndLogsAFailure) {
  const std::string key = guest_with_key();
  consent(true, true);
  // The hooks must be in place before sign_out_local, because the test makes no push of its own
  // and waits for the PUT that follows from signing out.
  guest_agent::install_hooks(app_);
  sign_out_local(app_);
  ASSERT_TRUE(standin_->wait_request(
      [&](const standin::RequestRecord& r) { return r.path() == guest_agent::kGuestPath && r.method == "PUT"; },
      kLinkWaitMs));
  auto sent = guest_puts().back();
  EXPECT_EQ(body_of(sent).to_text(), R"({"allow_agent":false,"allow_shell":false})");
  // The key was fetched before the sign-out, so the request still carries it although the account
  // is no longer a guest when the checks end.
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer " + key);
  EXPECT_FALSE(account().is_guest());

  script("answer PUT /v1/guest 1 500 json {\"detail\":\"down\"}\n");
  // Server and key are passed in, since the account no longer is a guest that could supply them.
  // The call hands back no result here, so the failure is looked for in the log, with the server's
  // detail as its error.
  guest_agent::turn_off_guest_agent(app_, GuestCredentials{standin_->base_url(), key});
  ASSERT_TRUE(wait_for([&] {
    return log_.contains(Level::Info, guest_agent::kTarget, guest_agent::kCannotTurnOffLog, {{"error", "down"}});
  })) << log_.dump();
}

TEST_F(GuestAgent, AClaimIsCheckedHereFirstAndAnsweredWithTheOutcome) {
  struct Case {
    const char* name;
    bool view_only;
    bool guest;
    bool agents;
    std::string token;
    std::string answer;  // the AgentClaimed text
    std::size_t requests;
  };
  const std::string tr_view_only(i18n::tr("guest.aiViewOnly"));
  // The rows depend on their order: "claimed" uses up claim-a, which is why the same token is
  // refused in "spent". The second row fails on two counts and gets the view-only text, so that
  // check comes before the guest check. Rows with 0 requests are refused on this machine without
  // asking the server.
  const std::vector<Case> cases{
      {"view-only", true, true, true, "claim-a", tr_view_only, 0},
      {"view-only and not a guest", true, false, false, "claim-a", tr_view_only, 0},
      {"signed in", false, false, true, "claim-a", std::string(i18n::tr("guest.aiNotGuest")), 0},
      {"agents off", false, true, false, "claim-a", std::string(i18n::tr("guest.aiOff")), 0},
      {"claimed", false, true, true, "claim-a", "", 1},
      {"spent", false, true, true, "claim-a", std::string(standin::kSpentClaimText), 1},
      {"unknown", false, true, true, "claim-zz", std::string(standin::kUnknownClaimText), 1},
  };
  guest_with_key();
  script("guest-claim claim-a owner@example.com\n");
  for (const Case& c : cases) {
    account().with([&](Account::Fields& f) {
      f.file.guest = true;
      f.file.allow_agent = c.agents;
      // A signed-in machine is not a guest whatever its guest flag says.
      if (c.guest) {
        f.file.token.reset();
      } else {
        f.file.token = "session-token";
      }
    });
    // Without this, the check for zero refusals in the "claimed" row would count the refusals
    // logged by the four rows before it.
    log_.clear();
    const std::size_t before = claim_requests();
    // Exactly one reply is expected per claim, and an empty text is the one that means success.
    EXPECT_EQ(claim(c.token, c.view_only), std::vector<std::string>{c.answer}) << c.name;
    EXPECT_EQ(claim_requests() - before, c.requests) << c.name;
    if (c.answer.empty()) {
      EXPECT_TRUE(log_.contains(Level::Info, guest_agent::kClaimLogTarget, guest_agent::kClaimedLog,
                                {{"account", "owner@example.com"}}))
          << c.name << log_.dump();
      EXPECT_EQ(log_.count(Level::Info, guest_agent::kClaimLogTarget, guest_agent::kClaimRefusedLog), 0u) << c.name;
      ASSERT_TRUE(guest_record()) << c.name;
      EXPECT_TRUE(guest_record()->find("public_key")) << "the server's guest record is kept";
    } else {
      EXPECT_TRUE(log_.contains(Level::Info, guest_agent::kClaimLogTarget, guest_agent::kClaimRefusedLog,
                                {{"sid", kGuestClaimSid}, {"error", c.answer}}))
          << c.name << log_.dump();
    }
    EXPECT_EQ(log_.dump().find(c.token), std::string::npos) << "the token is never logged: " << c.name;
  }
}

TEST_F(GuestAgent, AClaimWithoutAKeyOrAnAnswerSaysWhy) {
  account().with([&](Account::Fields& f) {
    f.file.server = standin_->base_url();
    f.file.guest = true;
    f.file.allow_agent = true;
  });
  // Guest mode and the agent consent are both on here, so the missing key is the only thing left
  // to refuse the claim, and it does so before a request goes out.
  EXPECT_EQ(claim("claim-a", false), std::vector<std::string>{std::string(i18n::tr("guest.aiNoKey"))});
  EXPECT_EQ(claim_requests(), 0u);

  guest_with_key();
  consent(true, false);
  // A refusal without a text still reads as one, never as success.
  script("answer POST /v1/guest/claims 1 500 json {\"detail\":\"\"}\n"
         "answer POST /v1/guest/claims 1 502 json {\"detail\":\"claims are down\"}\n");
  EXPECT_EQ(claim("claim-a", false), std::vector<std::string>{"The account server answered 500."});
  EXPECT_EQ(claim("claim-a", false), std::vector<std::string>{"claims are down"});
  EXPECT_EQ(claim_requests(), 2u);

  standin_->stop();
  const auto unreachable = claim("claim-a", false);
  ASSERT_EQ(unreachable.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left open.
  EXPECT_EQ(unreachable[0].rfind(api::kUnreachablePrefix, 0), 0u) << unreachable[0];
}

TEST_F(GuestAgent, ASuccessWithoutAGuestOrAnEmailStillSucceedsAndKeepsWhatWasThere) {
  guest_with_key();
  consent(true, false);
  ASSERT_TRUE(run(guest_agent::push_guest_settings(app_)).ok());
  const auto kept = guest_record();
  ASSERT_TRUE(kept);
  script("answer POST /v1/guest/claims 1 200 json {\"account\":{}}\n"
         "answer POST /v1/guest/claims 1 200 json {\"account\":{\"email\":5},\"guest\":\"x\"}\n");
  // The first answer lacks both guest and email, the second has both with the wrong type. Each is
  // still a success, logged with an empty account, and neither replaces the kept record.
  for (int i = 0; i < 2; ++i) {
    log_.clear();
    EXPECT_EQ(claim("claim-a", false), std::vector<std::string>{""}) << i;
    EXPECT_TRUE(log_.contains(Level::Info, guest_agent::kClaimLogTarget, guest_agent::kClaimedLog, {{"account", ""}}))
        << log_.dump();
    EXPECT_EQ(guest_record(), kept) << i;
  }
}

TEST_F(GuestAgent, TwoClaimsAreTwoRequestsAndTwoReplies) {
  guest_with_key();
  consent(true, false);
  script("guest-claim claim-a a@example.com\nguest-claim claim-b b@example.com\n");
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(4);
  // The sender is copied, not moved, so both tasks answer into the same queue; its 4 places take
  // both replies while nobody reads.
  auto first = launch(guest_claim_run(app_, guest_agent::ClaimRequest{"claim-a", kGuestClaimSid, false, tx}));
  auto second = launch(guest_claim_run(app_, guest_agent::ClaimRequest{"claim-b", kGuestClaimSid, false, tx}));
  ASSERT_EQ(first.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kTestLimit), std::future_status::ready);
  // The claims may finish in either order, and both replies are the empty text. A plain set would
  // fold them into one and hide a missing reply.
  std::multiset<std::string> replies;
  while (auto m = rx.try_receive()) replies.insert(std::get<wire::AgentClaimed>(*m).error);
  EXPECT_EQ(replies, (std::multiset<std::string>{"", ""}));
  EXPECT_EQ(claim_requests(), 2u);
}

TEST_F(GuestAgent, TheReplyWaitsForRoomAndAClosedQueueDropsIt) {
  guest_with_key();
  consent(true, false);
  script("guest-claim claim-a a@example.com\n");
  auto [tx, rx] = core::runtime::make_channel<wire::DataMsg>(1);
  // Takes the only place in the queue, so the claim's reply has to wait.
  ASSERT_EQ(tx.try_send(wire::AgentClaimed{"queued before"}), core::runtime::TrySend::Sent);
  auto done = launch(guest_claim_run(app_, guest_agent::ClaimRequest{"claim-a", kGuestClaimSid, false, tx}));
  // Once the request is counted and the guest record is kept, only the end of the claim is left.
  // Without this wait, the timeout below could merely mean that the server had not answered yet.
  ASSERT_TRUE(wait_for([&] { return claim_requests() == 1 && guest_record().has_value(); }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "a full queue is waited on";
  // Taking the older message out makes the room that lets the waiting task finish.
  EXPECT_EQ(std::get<wire::AgentClaimed>(*rx.try_receive()).error, "queued before");
  ASSERT_EQ(done.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(std::get<wire::AgentClaimed>(*rx.try_receive()).error, "");

  // The session is gone before the answer: the task still ends, its reply dropped.
  rx.close();
  log_.clear();
  // That run returns at all shows that a closed queue is not waited on. The refusal is still
  // logged, though nobody can receive the reply.
  EXPECT_EQ(run(guest_claim_run(app_, guest_agent::ClaimRequest{"claim-zz", kGuestClaimSid, false, tx})), 0);
  EXPECT_TRUE(log_.contains(Level::Info, guest_agent::kClaimLogTarget, guest_agent::kClaimRefusedLog,
                            {{"sid", kGuestClaimSid}, {"error", std::string(standin::kUnknownClaimText)}}));
}

}  // namespace
}  // namespace kestrune::app::account::testing

// A guest machine's server calls with its guest key.

#include <gtest/gtest.h>

#include "app/account/guest_agent.hpp"
#include "app/account/relay_access.hpp"
#include "app/account/sign_out.hpp"
#include "app/account/user.hpp"
#include "app/i18n/tr.hpp"
#include "link_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;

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
    return grant.ok() ? grant.value().key : std::string();
  }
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
  static json::Value body_of(const standin::RequestRecord& r) {
    auto v = json::Value::parse(r.body);
    return v.ok() ? std::move(v).value() : json::Value();
  }
  std::optional<json::Value> guest_record() {
    return account().with([](Account::Fields& f) { return f.guest_agent; });
  }
};

TEST_F(GuestAgent, WithoutAKeyNothingIsSent) {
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
  const auto kept = guest_record();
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
  guest_agent::install_hooks(app_);
  sign_out_local(app_);
  ASSERT_TRUE(standin_->wait_request(
      [&](const standin::RequestRecord& r) { return r.path() == guest_agent::kGuestPath && r.method == "PUT"; },
      kLinkWaitMs));
  auto sent = guest_puts().back();
  EXPECT_EQ(body_of(sent).to_text(), R"({"allow_agent":false,"allow_shell":false})");
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer " + key);
  EXPECT_FALSE(account().is_guest());

  script("answer PUT /v1/guest 1 500 json {\"detail\":\"down\"}\n");
  guest_agent::turn_off_guest_agent(app_, GuestCredentials{standin_->base_url(), key});
  ASSERT_TRUE(wait_for([&] {
    return log_.contains(Level::Info, guest_agent::kTarget, guest_agent::kCannotTurnOffLog, {{"error", "down"}});
  })) << log_.dump();
}

}  // namespace
}  // namespace kestrune::app::account::testing

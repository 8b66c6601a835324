#include <gtest/gtest.h>

#include <cstring>

#include "app/account/consent.hpp"
#include "app/account/guest_consent.hpp"
#include "app/account/relay_access.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using core::log::Level;
using ConsentResult = Result<AccountStatus, AccountError>;

class Consent : public CommandsFixture {
 protected:
  // Signed in with the device id the stand-in gave this device.
  std::string registered(const std::string& email) {
    signed_in(email);
    auto r = run(register_device(app_, true));
    EXPECT_TRUE(r.ok());
    auto id = account().with([](Account::Fields& f) { return f.file.device_id; });
    EXPECT_TRUE(id && is_usable_device_id(*id));
    // Sign-in and registration leave requests and records of their own. Dropping them here lets
    // the tests count from zero.
    standin_->clear_log();
    clear_records();
    return id ? *id : std::string();
  }
  ConsentResult set(std::string_view key, bool allow) {
    return run(set_agent_consent(app_, std::string(key), allow));
  }
  // Loads the file into a second Account, so the pair shows what reached the disk and not what the
  // running account holds in memory. The order is agent, then shell.
  std::pair<bool, bool> stored() {
    Account fresh(env_);
    fresh.load_from(account_file());
    return fresh.with([](Account::Fields& f) { return std::pair{f.file.allow_agent, f.file.allow_shell}; });
  }
  // Gives the hook names in call order and also fails the test for a hook that ran outside the
  // lock, so calling it is a check in itself.
  std::vector<std::string> hook_names() {
    std::vector<std::string> out;
    for (const auto& h : hook_calls()) {
      EXPECT_TRUE(h.under_lock) << h.name;
      out.push_back(h.name);
    }
    return out;
  }
};

TEST_F(Consent, SignedOutChangesNothing) {
  // The file text is compared as a whole afterwards, which catches a write of a member the test
  // does not name.
  const std::string before = file_text();
  for (auto key : {kAllowAgentKey, kAllowShellKey}) {
    ConsentResult r = set(key, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}}));
  }
  EXPECT_FALSE(account().allow_agent());
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(hook_calls().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(standin_->requests().empty());
}

TEST_F(Consent, ThePermissionsStopWhatTheyNoLongerAllow) {
  const std::string id = registered("c@x.test");
  struct Case {
    std::string_view key;
    bool allow;
    std::pair<bool, bool> after;  // agent, shell
    std::vector<std::string> hooks;
  };
  // The rows build on each other: each starts from the pair the row before left, and the first
  // from both off. "stop" is expected when either permission is off after the change, "badge" only
  // when the agent is off. Turning shell off from {true, true} therefore gives just "stop".
  // Reordering rows changes the expected pairs and hooks.
  const Case cases[] = {
      {kAllowShellKey, true, {false, true}, {"badge", "stop"}},  // the agent is still off
      {kAllowAgentKey, true, {true, true}, {}},
      {kAllowShellKey, false, {true, false}, {"stop"}},
      {kAllowShellKey, true, {true, true}, {}},
      {kAllowAgentKey, false, {false, true}, {"badge", "stop"}},
  };
  for (const auto& c : cases) {
    clear_records();
    // The request log is not cleared between rows, so it grows by one each time: 0 before the
    // first row, 1 before the second. The checks below compare against this count.
    const std::size_t sent_before = standin_->requests().size();
    ConsentResult r = set(c.key, c.allow);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ((std::pair{r.value().allow_agent, r.value().allow_shell}), c.after) << c.key << c.allow;
    EXPECT_EQ(stored(), c.after) << c.key << c.allow;
    EXPECT_EQ(hook_names(), c.hooks) << c.key << c.allow;
    EXPECT_TRUE(cap_.contains(Level::Info, kTarget, kConsentChangedLog,
                              {{"key", std::string(c.key)}, {"allow", c.allow}, {"guest", false}}));
    // The change went out first, then the PATCH with the one member.
    const auto all = standin_->requests();
    ASSERT_EQ(all.size(), sent_before + 1) << c.key;
    const auto& patch = all.back();
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.path(), std::string(kDevicesPath) + id);
    // Built from the changed key alone, so a PATCH that also carried the other permission would
    // not match.
    json::Value body = json::Value::object();
    body.set(c.key, c.allow);
    EXPECT_EQ(body_of(patch).to_text(), body.to_text());
    const auto evs = events();
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.front().name, kAccountEvent);
    // The event records how many requests had been made when it was emitted. Equality with the
    // count from before the call proves the page heard of the change first.
    EXPECT_EQ(evs.front().requests_before, sent_before) << "the event goes out before the server is asked";
  }
}

TEST_F(Consent, WithoutAUsableDeviceIdTheDeviceRegisters) {
  // The empty string stands for no stored id at all, the other two for ids that cannot go into a
  // request path.
  for (const char* id : {"", "../devices/x", "a b"}) {
    // The id's length keeps the addresses apart: r0, r12 and r3, so each pass signs in with its
    // own account.
    signed_in(std::string("r") + std::to_string(std::strlen(id)) + "@x.test");
    account().with([&](Account::Fields& f) {
      if (*id) {
        f.file.device_id = id;
      } else {
        f.file.device_id.reset();
      }
    });
    standin_->clear_log();
    ConsentResult r = set(kAllowAgentKey, true);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(requests_to(kDevicesCurrentPath).size(), 1u) << id;
    for (const auto& q : standin_->requests()) EXPECT_NE(q.method, "PATCH") << id;
    // With no PATCH to carry it, the new permission has to travel inside the registration body, so
    // the value is checked there.
    const json::Value sent = body_of(requests_to(kDevicesCurrentPath).at(0));
    ASSERT_TRUE(sent.find("allow_agent") && sent.find("allow_agent")->if_bool()) << id;
    EXPECT_TRUE(*sent.find("allow_agent")->if_bool()) << id;
  }
}

TEST_F(Consent, ServerFailuresKeepTheLocalValue) {
  registered("f@x.test");
  // Refused with 403 or unreachable: the status with the new value.
  script("answer PATCH /v1/devices/* 1 403 json {\"detail\":\"not yours\"}\n");
  ConsentResult r = set(kAllowAgentKey, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().allow_agent);
  EXPECT_TRUE(cap_.contains(Level::Info, kTarget, kCannotSendConsentLog, {{"error", "not yours"}}));
  // The refusal does not roll the change back: the file keeps the agent allowed although the
  // server answered 403.
  EXPECT_EQ(stored(), (std::pair{true, false}));

  // 401: the command fails with the signed-out error, and that session has ended.
  script("answer PATCH /v1/devices/* 1 401 json {\"detail\":\"gone\"}\n");
  r = set(kAllowShellKey, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (AccountError{kUnauthorized, std::string(kSignedOutDetail), {}, {}, {}}));
  EXPECT_FALSE(account().is_signed_in());
}

TEST_F(Consent, AnUnreachableServerStillAnswersTheStatus) {
  registered("u@x.test");
  // Stopped only after registration, so the session and the device id exist and the one thing that
  // fails is sending the change.
  standin_->stop();
  ConsentResult r = set(kAllowAgentKey, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().allow_agent);
  EXPECT_EQ(stored(), (std::pair{false, false}));
}

TEST_F(Consent, MachineAccessIsNotOffered) {
  // Comparing the serialised text pins the member names, their order and their values together.
  EXPECT_EQ(machine_access_status().to_text(), R"({"available":false,"macService":"unsupported","service":false})");
  EXPECT_EQ(json::to_text(machine_access_refusal()),
            R"({"status":null,"detail":"Access before sign-in needs the Kestrune desktop service."})");
}

}  // namespace
}  // namespace kestrune::app::account::testing

namespace kestrune::app::account::testing {
namespace {

class GuestConsent : public Consent {
 protected:
  // A guest with its guest key.
  std::string guest_with_key() {
    // The relay address is scripted before access is fetched, and the key of that grant is
    // returned so tests can recognise this guest's links and requests. An empty string means the
    // grant failed.
    script("relay-address relay.test:5\n");
    be_guest();
    auto grant = run(fetch_relay_access(app_, true));
    EXPECT_TRUE(grant.ok());
    standin_->clear_log();
    clear_records();
    return grant.ok() ? secret(grant.value().key) : std::string();
  }
  bool link_held() {
    return account().with([](Account::Fields& f) { return f.link_task.has_value(); });
  }
};

TEST_F(GuestConsent, TheLinkRunsOnlyWhileTheAgentIsAllowed) {
  const std::string key = guest_with_key();
  ASSERT_FALSE(link_held());
  // Read before the first change, so the later wait_settled has a baseline from before the link
  // started.
  const std::size_t settles = link_settles();
  ConsentResult on = set(kAllowAgentKey, true);
  ASSERT_TRUE(on.ok()) << on.error().detail;
  EXPECT_TRUE(on.value().allow_agent);
  EXPECT_TRUE(link_held()) << "the link starts";
  EXPECT_TRUE(standin_->wait_until([&] { return standin_->open_links(standin::LinkOwner{.guest_key = key}) == 1; },
                                   kWaitMs));
  EXPECT_TRUE(cap_.contains(Level::Info, kTarget, kConsentChangedLog,
                            {{"key", "allow_agent"}, {"allow", true}, {"guest", true}}));
  ASSERT_TRUE(standin_->wait_request(
      [](const standin::RequestRecord& r) { return r.method == "PUT" && r.path() == "/v1/guest"; }, kWaitMs));
  const auto put = requests_to("/v1/guest").at(0);
  EXPECT_EQ(put.header("Authorization"), "Bearer " + key);
  // Unlike the PATCH for a device, the guest PUT carries both permissions, also the unchanged one.
  EXPECT_EQ(body_of(put).to_text(), R"({"allow_agent":true,"allow_shell":false})");
  for (const auto& q : standin_->requests()) EXPECT_NE(q.method, "PATCH");

  // The start has to settle before the log is cleared. Otherwise a late request from switching on
  // could be taken for one from switching off.
  wait_settled(settles);
  standin_->clear_log();
  ConsentResult off = set(kAllowAgentKey, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(link_held()) << "the link stops";
  const standin::LinkOwner owner{.guest_key = key};
  EXPECT_TRUE(standin_->wait_until([&] { return standin_->open_links(owner) == 0; }, kWaitMs));
  // The number of PUTs is left open and the last one is compared, because that is the state the
  // server ends up with.
  const auto puts = requests_to("/v1/guest");
  ASSERT_FALSE(puts.empty()) << "the guest settings are still sent";
  EXPECT_EQ(body_of(puts.back()).to_text(), R"({"allow_agent":false,"allow_shell":false})");
}

TEST_F(GuestConsent, AGuestWithoutAKeyOnlyLogs) {
  // No relay access is fetched here, so the guest has no key to send with. The change still
  // succeeds locally and only a log line tells that nothing went out.
  be_guest();
  ConsentResult r = set(kAllowShellKey, true);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_TRUE(r.value().allow_shell);
  EXPECT_TRUE(cap_.contains(Level::Info, "kestrune_app::account::guest_agent", guest_agent::kCannotSendGuestConsentLog));
  EXPECT_TRUE(standin_->requests().empty());
}

}  // namespace
}  // namespace kestrune::app::account::testing

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/account/consent.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/key_proof.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
namespace log = core::log;

json::Value inventory_named(const std::string& host) {
  json::Value v = json::Value::object();
  v.set("hostname", host);
  return v;
}

class Registration : public DeviceIdentityFixture {
 protected:
  void SetUp() override {
    DeviceIdentityFixture::SetUp();
    use_session(sign_up("reg@x.test"));
  }
  std::size_t puts() const { return requests_to(kDevicesCurrentPath).size(); }
  json::Value last_put() const { return body_of(requests_to(kDevicesCurrentPath).back()); }
  std::optional<json::Value> last_sent() {
    return account().with([](Account::Fields& f) { return f.last_device_record; });
  }
};

TEST_F(Registration, TheRecordAndWhenItIsSent) {
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  ASSERT_EQ(puts(), 1u);
  const json::Value sent = last_put();
  for (const char* key : {"name", "platform", "app_version", "protocol", "allow_agent", "allow_shell", "public_key", "wake",
                          "inventory", "proof"})
    EXPECT_NE(sent.find(key), nullptr) << key;
  EXPECT_EQ(*sent.find("platform")->if_string(), "linux");
  EXPECT_EQ(*sent.find("app_version")->if_string(), "0.1.72");
  EXPECT_EQ(sent.find("relay_id"), nullptr) << "no node and no relay id";
  ASSERT_TRUE(last_sent());
  EXPECT_EQ(last_sent()->find("proof"), nullptr) << "the proof is never remembered";
  EXPECT_TRUE(account().with([](Account::Fields& f) { return f.file.device_id.has_value(); }));

  // Unchanged (a fresh proof would differ): nothing sent; always_send sends.
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  EXPECT_EQ(puts(), 1u);
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  EXPECT_EQ(puts(), 2u);

  // The relay id: once set, in the record; the same id twice asks for one update.
  account().set_relay_id(app_, std::string("123456789"));
  account().set_relay_id(app_, std::string("123456789"));
  EXPECT_EQ(hook_calls_, std::vector<bool>{false});
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  EXPECT_EQ(puts(), 3u);
  EXPECT_EQ(*last_put().find("relay_id")->if_string(), "123456789");
}

TEST_F(Registration, ASlowSystemReadSendsTheLastInventory) {
  log::CaptureSink cap;
  auto first = hanging_reader(inventory_named("never"));
  ASSERT_TRUE(wait_timers_settled());
  auto pending = launch(register_device(app_, true));
  ASSERT_TRUE(wait_pending_timer());
  clock_.advance(std::chrono::seconds(3));
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_TRUE(pending.get().ok());
  EXPECT_EQ(*last_put().find("inventory"), json::Value::object());
  EXPECT_TRUE(cap.contains(log::Level::Info, kInventoryTarget, kInventoryLateLog)) << cap.dump();

  // The first read still hangs: a second registration starts no second read.
  // (The pool may begin that read after the registration gave up on it.)
  ASSERT_TRUE(wait_for([&] { return reads_.load() == 1; }));
  const int reads_before = reads_.load();
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  EXPECT_EQ(reads_.load(), reads_before);
  EXPECT_EQ(cap.count(log::Level::Info, kInventoryTarget, kInventoryLateLog), 2u);

  // Once it is done, a read in time fills the slot, and a later slow read sends that.
  first->open();
  ASSERT_TRUE(wait_for([&] { return !facts_->reading.load(); }));
  set_reader([] { return inventory_named("desk-1"); });
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  EXPECT_EQ(*last_put().find("inventory"), inventory_named("desk-1"));
  hanging_reader(inventory_named("late"));
  ASSERT_TRUE(wait_timers_settled());
  pending = launch(register_device(app_, true));
  ASSERT_TRUE(wait_pending_timer());
  clock_.advance(std::chrono::seconds(3));
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_TRUE(pending.get().ok());
  EXPECT_EQ(*last_put().find("inventory"), inventory_named("desk-1"));
}

// Two registrations at once go out one after the other, in the order asked:
// the one that knows the relay id is the last the server hears.
TEST_F(Registration, ARegistrationAskedDuringAnotherIsSentAfterIt) {
  auto gate = hanging_reader(inventory_named("first"));
  ASSERT_TRUE(wait_timers_settled());
  auto first = launch(register_device(app_, true));
  ASSERT_TRUE(wait_pending_timer());
  account().set_relay_id(app_, std::string("123456789"));
  auto second = launch(register_device(app_, true));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(puts(), 0u) << "the second went out while the first was still reading";
  gate->open();
  ASSERT_EQ(first.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  const auto all = requests_to(kDevicesCurrentPath);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(body_of(all[0]).find("relay_id"), nullptr);
  ASSERT_NE(body_of(all[1]).find("relay_id"), nullptr);
  EXPECT_EQ(*body_of(all[1]).find("relay_id")->if_string(), "123456789");
  ASSERT_TRUE(last_sent());
  ASSERT_NE(last_sent()->find("relay_id"), nullptr);
}

// A consent turned on while a registration that read it off is on its way:
// the answer (the server's record of the older value) leaves it on, and the
// registration is asked for again so the server hears the newer value.
TEST_F(Registration, AConsentChangedDuringTheSendIsKeptAndSentAgain) {
  auto gate = hanging_reader(inventory_named("slow"));
  ASSERT_TRUE(wait_timers_settled());
  auto pending = launch(register_device(app_, true));
  ASSERT_TRUE(wait_pending_timer());
  account().with([](Account::Fields& f) {
    f.file.allow_agent = true;
    ++f.consent_changes;
  });
  gate->open();
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  ASSERT_TRUE(pending.get().ok());
  ASSERT_EQ(puts(), 1u);
  EXPECT_EQ(*last_put().find("allow_agent")->if_bool(), false) << "the value read before the change";
  EXPECT_TRUE(account().allow_agent()) << "the older record turned the newer consent off";
  EXPECT_EQ(hook_calls_, std::vector<bool>{true});

  // Sent again with nothing changed since: the server's answer is current and holds.
  hook_calls_.clear();
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  EXPECT_EQ(*last_put().find("allow_agent")->if_bool(), true);
  EXPECT_TRUE(account().allow_agent());
  EXPECT_TRUE(hook_calls_.empty());
}

// The agent turned on while a registration that read it off is on its way,
// then commands turned on: the server's answer to the second change holds the
// agent value that registration put there, this device's own older one, which
// it is about to send again. It turns nothing off, whether the registration
// was answered before the second change or is still on its way; once the
// current values are sent, the server's answers rule again.
TEST_F(Registration, AnAnswerHoldingThisDevicesOwnOlderConsentTurnsNothingOff) {
  struct Case {
    const char* name;
    bool answered_first;
  };
  for (const Case c : {Case{"answered first", true}, Case{"still on its way", false}}) {
    SCOPED_TRACE(c.name);
    account().with([](Account::Fields& f) {
      f.file.allow_agent = false;
      f.file.allow_shell = false;
    });
    set_reader(nullptr);
    ASSERT_TRUE(run(register_device(app_, true)).ok());
    hook_calls_.clear();
    const std::size_t puts_before = puts();
    // Its answer comes late; the test waits for the answer, never for the time.
    if (!c.answered_first) script("fault PUT /v1/devices/current 1 delay 2000\n");
    auto gate = hanging_reader(inventory_named("slow"));
    ASSERT_TRUE(wait_timers_settled());
    auto pending = launch(register_device(app_, true));
    ASSERT_TRUE(wait_pending_timer());
    ASSERT_TRUE(run(set_agent_consent(app_, std::string(kAllowAgentKey), true)).ok());
    gate->open();
    if (c.answered_first) {
      ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
    } else {
      ASSERT_TRUE(wait_for([&] { return puts() == puts_before + 1; }));
    }
    EXPECT_EQ(*last_put().find("allow_agent")->if_bool(), false) << "the value read before the change";
    auto second = run(set_agent_consent(app_, std::string(kAllowShellKey), true));
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.value().allow_agent) << "the answer to the second change turned the first off";
    ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
    ASSERT_TRUE(pending.get().ok());
    EXPECT_TRUE(account().allow_agent());
    EXPECT_TRUE(account().allow_shell());
    EXPECT_EQ(hook_calls_, std::vector<bool>{true}) << "the registration is asked for again";

    // Sent again: the server holds both, and a turn-off it answers with holds.
    ASSERT_TRUE(run(register_device(app_, true)).ok());
    EXPECT_EQ(*last_put().find("allow_agent")->if_bool(), true);
    EXPECT_EQ(*last_put().find("allow_shell")->if_bool(), true);
    const std::string id = *account().with([](Account::Fields& f) { return f.file.device_id; });
    script("answer PATCH /v1/devices/* 1 200 json {\"device\":{\"id\":\"" + id +
           "\",\"allow_agent\":false,\"allow_shell\":true}}\n");
    ASSERT_TRUE(run(set_agent_consent(app_, std::string(kAllowShellKey), true)).ok());
    EXPECT_FALSE(account().allow_agent()) << "turned off from another session";
    script("");
  }
}

TEST_F(Registration, ARefusedPermissionIsAskedForOnceMoreWithoutProof) {
  script("refuse-allow-agent true\n");
  account().with([](Account::Fields& f) { f.file.allow_agent = true; });
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  auto all = requests_to(kDevicesCurrentPath);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(body_of(all[0]).find("proof"), nullptr);
  EXPECT_EQ(body_of(all[1]).find("proof"), nullptr);
  json::Value first = body_of(all[0]);
  std::erase_if(*first.if_object(), [](const json::Member& m) { return m.key == "proof"; });
  EXPECT_EQ(body_of(all[1]), first);
  EXPECT_EQ(last_sent(), first);
}

TEST_F(Registration, FailedSendsKeepTheLastSentRecord) {
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  const auto before = last_sent();
  // The second PUT fails: the registration fails and the old record stays.
  account().with([](Account::Fields& f) { f.file.allow_agent = true; });
  script("answer PUT /v1/devices/current 1 200 json {\"device\":{\"allow_agent\":false}}\n"
         "answer PUT /v1/devices/current 1 500 json {\"detail\":\"down\"}\n");
  auto r = run(register_device(app_, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(last_sent(), before);
  // A failed first PUT: the next update without always_send sends again.
  script("answer PUT /v1/devices/current 1 503 json {}\n");
  const auto n = puts();
  EXPECT_FALSE(run(register_device(app_, false)).ok());
  EXPECT_EQ(last_sent(), before);
  ASSERT_TRUE(run(register_device(app_, false)).ok());
  EXPECT_EQ(puts(), n + 2);
  EXPECT_NE(last_sent(), before);
}

TEST_F(Registration, RenameUsesAUsableDeviceIdOnly) {
  struct Case {
    std::optional<std::string> id;
    bool patch;
  };
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  const std::string real = *account().with([](Account::Fields& f) { return f.file.device_id; });
  const std::vector<Case> cases = {{std::nullopt, false}, {"../../v1/me", false}, {std::string(65, 'a'), false},
                                   {"", false},           {real, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    standin_->clear_log();
    account().with([&](Account::Fields& f) { f.file.device_id = c.id; });
    run_void(rename_this_device(app_));
    EXPECT_EQ(puts(), c.patch ? 0u : 1u);
    std::size_t patches = 0;
    for (auto& r : standin_->requests())
      if (r.method == "PATCH") ++patches;
    EXPECT_EQ(patches, c.patch ? 1u : 0u);
  }
}

TEST_F(Registration, ASignInDuringTheSendLeavesTheNewSessionAlone) {
  // The answer comes a second late; the test waits for the task, not for the time.
  script("fault PUT /v1/devices/current 1 delay 1000\n");
  auto pending = launch(register_device(app_, true));
  ASSERT_TRUE(standin_->wait_request([](const standin::RequestRecord& r) { return r.method == "PUT"; }, kWaitMs));
  const std::string other = sign_up("other@x.test");
  use_session(other);
  account().with([](Account::Fields& f) { f.file.device_id.reset(); });
  ASSERT_EQ(pending.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok());
  EXPECT_FALSE(last_sent());
  EXPECT_FALSE(account().with([](Account::Fields& f) { return f.file.device_id.has_value(); }));
  EXPECT_EQ(account().session()->second, other);
}

TEST_F(Registration, TheHourlyRefreshSendsOnlyFromItsSecondTick) {
  ASSERT_TRUE(run(register_device(app_, true)).ok());
  account().with([](Account::Fields& f) { f.file.allow_shell = true; });  // a change to send
  const auto before = puts();
  ASSERT_TRUE(wait_timers_settled());
  auto loop = launch([](shell::AppHandle a) -> core::runtime::Task<int> {
    co_await device_refresh_loop(a);
    co_return 0;
  }(app_));
  ASSERT_TRUE(wait_pending_timer());
  EXPECT_EQ(puts(), before) << "the first tick does nothing";
  {
    std::scoped_lock lock(mu_);
    EXPECT_TRUE(hook_calls_.empty()) << "the first tick asks for no refresh";
  }
  // The refresh itself runs where the hook puts it (the process runtime in the
  // program); the test's hook runs it here, on the test's runtime, so no task
  // outlives the fixture.
  auto refreshed = std::make_shared<std::promise<void>>();
  auto refreshed_f = refreshed->get_future();
  Hooks hooks = account().hooks();
  hooks.register_device = [this, refreshed](const shell::AppHandle& a, bool force) {
    {
      std::scoped_lock lock(mu_);
      hook_calls_.push_back(force);
    }
    auto update = [](shell::AppHandle h, std::shared_ptr<std::promise<void>> done) -> core::runtime::Task<int> {
      co_await update_device(h, false);
      done->set_value();
      co_return 0;
    };
    launch(update(a, refreshed));
  };
  account().set_hooks(hooks);
  clock_.advance(kDeviceRefreshPeriod);
  ASSERT_EQ(refreshed_f.wait_for(kTestLimit), std::future_status::ready);
  EXPECT_EQ(puts(), before + 1);
  std::scoped_lock lock(mu_);
  EXPECT_EQ(hook_calls_, std::vector<bool>{false}) << "a refresh that sends only what changed";
}

}  // namespace
}  // namespace kestrune::app::account::testing

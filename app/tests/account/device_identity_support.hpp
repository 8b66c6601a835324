#pragma once
// A signed-in (or guest) application on the account stand-in, with the
// device facts, the clock and the trust cache of the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/device_clock.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/request.hpp"
#include "app/account/server.hpp"
#include "app/account/trust.hpp"
#include "app/inventory/wake.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::app::account::testing {

// A gate a fake system read waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kTestLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline constexpr std::chrono::milliseconds kWaitMs{5000};

class DeviceIdentityFixture : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    if (server_secret_) {
      standin::Options options;
      options.server_secret = server_secret_;
      start_standin(std::move(options));
    }
    std::map<std::string, std::string> vars;
    if (server_in_env_) vars[std::string(kAccountServerEnv)] = standin_->base_url();
    vars["KESTRUNE_HOME"] = (dir_ / "home").string();
    vars["KESTRUNE_PORTMAP"] = "0";  // no router traffic from tests
    vars[std::string(api::kAccountCaFileEnv)] = standin_->ca_path().string();
    env_ = app::testing::env_of(std::move(vars));
    states_.manage(state::AppState::create(env_));
    states_.manage(std::make_shared<api::ClientSlot>(env_, client_options_));
    manage(states_, env_);
    states_.manage(std::make_shared<DeviceClock>(DeviceClock{&clock_}));
    facts_ = std::make_shared<DeviceFacts>();
    // Holds its own state: a read the registration starts on the blocking
    // pool may begin after this fixture is gone.
    facts_->system_info = [r = fake_reader_] {
      ++r->reads;
      std::function<core::json::Value()> f;
      {
        std::scoped_lock lock(r->mu);
        f = r->reader;
      }
      return f ? f() : core::json::Value::object();
    };
    facts_->wake = [] { return wake::to_json({}); };
    states_.manage(facts_);
    states_.manage(std::make_shared<trust::TrustCache>());
    app_.states = &states_;
    app_.env = env_;
    Hooks hooks;
    hooks.emit = [](std::string_view, const core::json::Value&) {};
    hooks.register_device = [this](const shell::AppHandle&, bool force) {
      std::scoped_lock lock(mu_);
      hook_calls_.push_back(force);
    };
    account().set_hooks(hooks);
  }
  void TearDown() override {
    for (auto& g : gates_) g->open();
    StandinFixture::TearDown();
  }

  Account& account() { return state(app_); }

  // A task without a result, run to its end (bounded).
  void run_void(core::runtime::Task<void> task) {
    run([](core::runtime::Task<void> t) -> core::runtime::Task<int> {
      co_await std::move(t);
      co_return 0;
    }(std::move(task)));
  }

  void set_reader(std::function<core::json::Value()> f) {
    std::scoped_lock lock(fake_reader_->mu);
    fake_reader_->reader = std::move(f);
  }
  // A reader that waits at a gate (opened at the latest at tear-down), then gives `v`.
  std::shared_ptr<Gate> hanging_reader(core::json::Value v) {
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    set_reader([gate, v] {
      gate->wait();
      return v;
    });
    return gate;
  }

  // A fresh account on the stand-in; its session token.
  std::string sign_up(const std::string& email) {
    core::json::Value body = core::json::Value::object();
    body.set("email", email);
    body.set("password", "pass-1");
    auto r = run(api::call(client_slot(app_), "POST", standin_->base_url(), "/v1/auth/signup", std::nullopt, body));
    EXPECT_TRUE(r.ok());
    const core::json::Value* t = r.ok() ? r.value().find("token") : nullptr;
    return t && t->is_string() ? *t->if_string() : std::string();
  }
  void use_session(const std::string& token) {
    account().with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token = token;
      f.file.guest = false;
      f.file.user = core::config::User{"u", "a@b.test", std::nullopt, true};
    });
  }
  void be_guest() {
    account().with([&](Account::Fields& f) {
      f.file.server = standin_->base_url();
      f.file.token.reset();
      f.file.guest = true;
    });
  }
  void script(const std::string& text) {
    auto s = standin::parse_script(text);
    ASSERT_TRUE(s.ok()) << s.error();
    standin_->set_script(std::move(s).value());
  }

  std::vector<standin::RequestRecord> requests_to(std::string_view path) const {
    std::vector<standin::RequestRecord> out;
    for (auto& r : standin_->requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }
  static core::json::Value body_of(const standin::RequestRecord& r) {
    auto v = core::json::Value::parse(r.body);
    return v.ok() ? std::move(v).value() : core::json::Value();
  }

  // Waits until the task waits on the manual clock (a condition, bounded).
  bool wait_pending_timer() {
    return wait_for([&] { return clock_.pending_timers() != 0; });
  }
  // The losing sleep of a finished race leaves the timer table when its frame
  // goes, which can be after the race's caller already returned: wait for that
  // before counting on the next pending timer being the new one.
  bool wait_timers_settled() {
    return wait_for([&] { return clock_.pending_timers() == 0; });
  }
  // KESTRUNE_ACCOUNT_SERVER names the stand-in (set before SetUp).
  bool server_in_env_ = false;
  // The account client's limits and clock (set before SetUp).
  api::ClientOptions client_options_;
  // The account server's X25519 secret, when the test must know it.
  std::optional<core::crypto::X25519Key> server_secret_;
  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
  core::runtime::ManualClock clock_;
  std::shared_ptr<DeviceFacts> facts_;
  std::mutex mu_;
  // The fake system read: what it gives and how often it was asked.
  struct FakeReader {
    std::mutex mu;
    std::function<core::json::Value()> reader;
    std::atomic<int> reads{0};
  };
  std::shared_ptr<FakeReader> fake_reader_ = std::make_shared<FakeReader>();
  std::atomic<int>& reads_ = fake_reader_->reads;
  std::vector<bool> hook_calls_;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace kestrune::app::account::testing

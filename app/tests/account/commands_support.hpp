#pragma once
// The account commands against the stand-in: account.json on disk, every
// event and hook call recorded, and every secret a test names checked
// against the log records, account.json and the events at the end.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "app/account/link.hpp"
#include "app/account/link_task.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/netwatch/netwatch.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/network_route.hpp"

namespace kestrune::app::account::testing {

struct Event {
  std::string name;
  core::json::Value payload;
  std::size_t requests_before = 0;  // what the stand-in had seen when it went out
};

struct HookCall {
  std::string name;
  bool under_lock = false;
};

class CommandsFixture : public DeviceIdentityFixture {
 protected:
  CommandsFixture() { server_in_env_ = true; }

  void SetUp() override {
    DeviceIdentityFixture::SetUp();
    // The link a sign-in starts runs on the test's runtime, its waits on the manual clock.
    route_.set_local_address(platform::IpAddress::v4(192, 0, 2, 10));
    watcher_ = std::make_unique<netwatch::Watcher>([this] { return route_.local_address(); });
    watcher_->measure_once();
    auto settings = std::make_shared<link::LinkSettings>();
    settings->clock = &clock_;
    settings->wall = &wall_;
    settings->watcher = watcher_.get();
    settings->runtime = &rt_;
    states_.manage(settings);
    account().with([&](Account::Fields& f) { f.path = account_file(); });
    Hooks hooks = account().hooks();
    hooks.emit = [this](std::string_view event, const core::json::Value& payload) {
      const std::size_t seen = standin_->requests().size();
      std::scoped_lock lock(record_mu_);
      events_.push_back({std::string(event), payload, seen});
    };
    hooks.open_vault = [this](const shell::AppHandle&, std::string&& password) {
      std::scoped_lock lock(record_mu_);
      vault_opens_.push_back(std::move(password));
    };
    // The last step of a welcome that touches the account (its device record came before).
    hooks.vault_sync = [this](const shell::AppHandle&) { ++welcomes_; };
    hooks.clear_badge_hold = [this] { hook_called("badge"); };
    hooks.stop_all_commands = [this] { hook_called("stop"); };
    account().set_hooks(hooks);
  }

  void TearDown() override {
    stop_link(app_);
    for (auto& probe : probes_) probe.wait();
    expect_no_secrets();
    DeviceIdentityFixture::TearDown();
    dispatcher_.reset();
  }

  struct CommandAnswer {
    bool ok = false;
    core::json::Value value;
  };
  // The commands as the page calls them: by name, with their JSON arguments,
  // through a dispatcher over what `add` registers.
  template <class Register>
  void start_dispatcher(Register&& add) {
    auto registry = std::make_shared<commands::Registry>();
    add(*registry);
    dispatcher_.emplace(registry, core::runtime::executor(rt_), &rt_);
  }
  CommandAnswer call(const std::string& command, const std::string& args) {
    auto done = std::make_shared<std::promise<CommandAnswer>>();
    auto f = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.reply = commands::Responder(command, [done](bool ok, std::string text) {
      auto v = core::json::Value::parse(text);
      done->set_value({ok, v.ok() ? std::move(v).value() : core::json::Value(text)});
    });
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << command;
    if (f.wait_for(kTestLimit) != std::future_status::ready) throw std::runtime_error(command + " was not answered");
    return f.get();
  }

  std::filesystem::path account_file() const {
    return core::config::stored_file_path(core::config::kAccountFileName, env_);
  }
  std::string file_text() const {
    std::ifstream in(account_file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A text that must never be logged, stored in clear or carried by an event.
  std::string secret(std::string text) {
    secrets_.push_back(text);
    return text;
  }
  void expect_no_secrets() {
    const std::string logged = cap_.dump();
    const std::string stored = file_text();
    std::string emitted;
    for (const auto& e : events()) emitted += e.payload.to_text() + "\n";
    for (const auto& s : secrets_) {
      if (s.empty()) continue;
      EXPECT_EQ(logged.find(s), std::string::npos) << "logged: " << s;
      EXPECT_EQ(stored.find(s), std::string::npos) << "in account.json: " << s;
      EXPECT_EQ(emitted.find(s), std::string::npos) << "in an event: " << s;
    }
  }

  std::vector<Event> events() {
    std::scoped_lock lock(record_mu_);
    return events_;
  }
  std::size_t account_events() {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == kAccountEvent;
    return n;
  }
  std::vector<HookCall> hook_calls() {
    std::scoped_lock lock(record_mu_);
    return hooks_called_;
  }
  std::vector<std::string> vault_opens() {
    std::scoped_lock lock(record_mu_);
    return vault_opens_;
  }
  void clear_records() {
    std::scoped_lock lock(record_mu_);
    events_.clear();
    hooks_called_.clear();
    vault_opens_.clear();
  }

  // A signed-in session of a fresh account on the stand-in, its token a secret.
  std::string signed_in(const std::string& email) {
    const std::string token = secret(sign_up(email));
    use_session(token);
    return token;
  }

  // How often a link attempt came to rest (online, failed or refused). Stopping
  // a link in the middle of an attempt races the runtime's cancellation, so
  // tests let an attempt come to rest before the next sign-in or the end.
  std::size_t link_settles() const {
    return cap_.count(core::log::Level::Info, link::kTarget, link::kOnlineLog) +
           cap_.count(core::log::Level::Info, link::kTarget, link::kNoLinkLog) +
           cap_.count(core::log::Level::Info, link::kTarget, link::kTokenRefusedLog) +
           cap_.count(core::log::Level::Info, link::kTarget, link::kGuestKeyRefusedLog);
  }
  void wait_settled(std::size_t before) {
    EXPECT_TRUE(wait_for([&] { return link_settles() > before; })) << "the link did not come to rest";
  }

  static std::string text_of(const core::json::Value& v, std::string_view key) {
    const core::json::Value* m = v.find(key);
    return m && m->is_string() ? *m->if_string() : std::string();
  }

  core::log::CaptureSink cap_;
  std::atomic<std::size_t> welcomes_{0};
  platform::sim::ManualClock wall_;
  platform::sim::NetworkRoute route_;
  std::unique_ptr<netwatch::Watcher> watcher_;
  std::optional<commands::Dispatcher> dispatcher_;

 private:
  // Whether the Account lock is held right now: another thread tries to take
  // it and cannot while it is held (the wait is joined at tear-down).
  void hook_called(std::string name) {
    auto probe = std::async(std::launch::async, [this] { return account().allow_agent(); });
    const bool held = probe.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
    std::scoped_lock lock(record_mu_);
    hooks_called_.push_back({std::move(name), held});
    probes_.push_back(std::move(probe));
  }

  std::mutex record_mu_;
  std::vector<Event> events_;
  std::vector<HookCall> hooks_called_;
  std::vector<std::string> vault_opens_;
  std::vector<std::future<bool>> probes_;
  std::vector<std::string> secrets_;
};

}  // namespace kestrune::app::account::testing

/*
 * Runs the account link task against an in-process account server while the test holds the time.
 * SetUp wires the states, the simulated network and the recording hooks but starts no link; a test
 * signs in, sets a fault script if it needs one and calls start_link itself. The task works on
 * other threads, so a test polls in real time for a state, reads the timer that is pending on the
 * manual clock and then advances that clock by exactly that much.
 */
#pragma once
// An application on the account stand-in with the account link's parts
// replaced: the runtime's manual clock (the account client's limits too), an
// injected wall clock for the jitter, and a network change watcher over the
// simulated route.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_support.hpp"
#include "app/account/account.hpp"
#include "app/account/api/call.hpp"
#include "app/account/device_clock.hpp"
#include "app/account/device_registration.hpp"
#include "app/account/link.hpp"
#include "app/account/link_task.hpp"
#include "app/account/request.hpp"
#include "app/account/trust.hpp"
#include "app/inventory/wake.hpp"
#include "app/netwatch/netwatch.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "platform/sim/clock.hpp"
#include "platform/sim/network_route.hpp"

namespace kestrune::app::account::testing {

// Real time, the bound on polling; it has nothing to do with the manual clock.
inline constexpr std::chrono::milliseconds kLinkWaitMs{8000};

class LinkFixture : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    env_ = app::testing::env_of({{"KESTRUNE_HOME", (dir_ / "home").string()},
                                 {"KESTRUNE_PORTMAP", "0"},  // no router traffic from tests
                                 {std::string(api::kAccountCaFileEnv), standin_->ca_path().string()}});
    states_.manage(state::AppState::create(env_));
    api::ClientOptions client_options;
    // The account client's time limits run on the manual clock too, so a request times out only
    // when a test advances it.
    client_options.clock = &clock_;
    states_.manage(std::make_shared<api::ClientSlot>(env_, client_options));
    manage(states_, env_);
    states_.manage(std::make_shared<DeviceClock>(DeviceClock{&clock_}));
    auto facts = std::make_shared<DeviceFacts>();
    // Fixed empty facts keep the registration independent of the machine the tests run on.
    facts->system_info = [] { return core::json::Value::object(); };
    facts->wake = [] { return wake::to_json({}); };
    states_.manage(facts);
    states_.manage(std::make_shared<trust::TrustCache>());
    route_.set_local_address(platform::IpAddress::v4(192, 0, 2, 10));
    watcher_ = std::make_unique<netwatch::Watcher>([this] { return route_.local_address(); });
    // Takes the first address before any link starts, so a later address followed by another
    // measurement counts as a change.
    watcher_->measure_once();
    set_jitter_nanos(0);
    auto settings = std::make_shared<link::LinkSettings>();
    // The settings hold plain pointers into the fixture, which is why TearDown stops the link
    // before anything is taken apart.
    settings->clock = &clock_;
    settings->wall = &wall_;
    settings->watcher = watcher_.get();
    settings->runtime = &rt_;
    settings_ = settings;
    states_.manage(settings);
    app_.states = &states_;
    app_.env = env_;
    Hooks hooks;
    hooks.emit = [this](std::string_view event, const core::json::Value& payload) {
      std::scoped_lock lock(mu_);
      events_.emplace_back(std::string(event), payload);
    };
    auto record = [this](std::string name) {
      // The name is captured by value because the hook outlives this call.
      return [this, name](const shell::AppHandle&) {
        std::scoped_lock lock(mu_);
        calls_.push_back(name);
      };
    };
    auto record_frame = [this](std::string name) {
      return [this, name](const shell::AppHandle&, const core::json::Value& frame) {
        std::scoped_lock lock(mu_);
        calls_.push_back(name + " " + frame.to_text());
      };
    };
    hooks.vault_sync = record("vault");
    hooks.alerts_fetch_missed = record("alerts");
    hooks.tunnels_sync = record("tunnels");
    hooks.alert_frame = record_frame("alert");
    hooks.wake_from_link = record_frame("wake");
    // The account is reached through app_, so app_ is filled in before the hooks are set.
    account().set_hooks(hooks);
  }
  void TearDown() override {
    stop_link(app_);
    StandinFixture::TearDown();
  }

  Account& account() { return state(app_); }

  // The jitter factor is (these nanoseconds mod 1000) / 4000.
  void set_jitter_nanos(int nanos) {
    // The base is a whole second and adds nothing to the remainder: 100 gives 100 / 4000 = 0.025,
    // and 1999 gives 999 / 4000 = 0.24975.
    wall_.set_wall(platform::WallTime(std::chrono::seconds(1'800'000'000)) + std::chrono::nanoseconds(nanos));
  }

  // A fresh account; its session token, with the user's id kept.
  std::string sign_up(const std::string& email) {
    // Calls the server directly and leaves the account's own state alone; use_session puts the
    // token there. A failed sign-up is reported and gives an empty token.
    core::json::Value body = core::json::Value::object();
    body.set("email", email);
    body.set("password", "pass-1");
    auto r = run(api::call(client_slot(app_), "POST", standin_->base_url(), "/v1/auth/signup", std::nullopt, body));
    EXPECT_TRUE(r.ok());
    user_id_ = standin_->user_id(email).value_or("");
    const core::json::Value* t = r.ok() ? r.value().find("token") : nullptr;
    return t && t->is_string() ? *t->if_string() : std::string();
  }
  void use_session(const std::string& token, std::string server = {}) {
    if (server.empty()) server = standin_->base_url();
    // Sets the fields in memory without saving them, so a test of load has to write the file
    // itself.
    account().with([&](Account::Fields& f) {
      f.file.server = server;
      f.file.token = token;
      f.file.guest = false;
      f.file.user = core::config::User{"u", "a@b.test", std::nullopt, true};
    });
  }
  std::string signed_in(const std::string& email) {
    token_ = sign_up(email);
    use_session(token_);
    return token_;
  }
  // A signed-in link is found by its user id with the key left empty; a guest's link is the other
  // way round.
  standin::LinkOwner owner() const { return standin::LinkOwner{user_id_, {}}; }

  void script(const std::string& text) {
    auto s = standin::parse_script(text);
    // A script that does not parse ends only this helper, and the test goes on with the script set
    // before.
    ASSERT_TRUE(s.ok()) << s.error();
    standin_->set_script(std::move(s).value());
  }

  std::size_t upgrades() const {
    // Counts by path alone, so refused and unanswered upgrades are included.
    std::size_t n = 0;
    for (auto& r : standin_->requests())
      if (r.path() == link::kLinkPath) ++n;
    return n;
  }
  std::size_t requests_to(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (auto& r : standin_->requests())
      if (r.path() == path && r.method == method) ++n;
    return n;
  }
  std::vector<standin::FrameRecord> frames_of(standin::FrameKind kind) const {
    std::vector<standin::FrameRecord> out;
    for (auto& f : standin_->frames())
      if (f.kind == kind) out.push_back(f);
    return out;
  }

  LinkState link_state() { return account().with([](Account::Fields& f) { return f.link; }); }
  // The states the "account" events carried, in order.
  std::vector<std::string> link_events() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (auto& [event, payload] : events_) {
      if (event != kAccountEvent) continue;
      const core::json::Value* l = payload.find("link");
      // A payload without a link text shows up as a question mark instead of being dropped, so a
      // comparison of the whole list fails on it.
      out.push_back(l && l->is_string() ? *l->if_string() : "?");
    }
    return out;
  }
  std::vector<std::string> calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

  // Re-checks a condition another thread makes true (bounded).
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = kLinkWaitMs) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition may run many times and is always tried once, even with a limit of zero; some
    // tests use it to move the clock a step on each try.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Attempts that ended and were logged so far.
  std::size_t outcomes() const {
    // A refused session token is not counted, because it ends the task and no back-off follows.
    return log_count(link::kNoLinkLog) + log_count(link::kClosedLog) + log_count(link::kGuestKeyRefusedLog);
  }
  void clear_log() {
    // Both go back together: with an old count left over, wait_backoff would not notice the first
    // outcomes of the emptied log.
    log_.clear();
    outcomes_seen_ = 0;
  }
  // The link task sits in the back-off wait after its next logged outcome:
  // offline, with only that timer set.
  bool wait_backoff() {
    // The outcome count tells a new wait from the one already seen. After the first failure it is
    // 1 against 0 and is then remembered as 1, so the next call returns only once a second attempt
    // has ended.
    const bool ok = wait_for([&] {
      // A request's time limit that is still being taken down is no wait.
      return outcomes() > outcomes_seen_ && link_state() == LinkState::Offline && clock_.pending_timers() == 1 &&
             pending_wait() != api::kExchangeLimit && pending_wait() != api::kConnectLimit;
    });
    outcomes_seen_ = outcomes();
    return ok;
  }
  std::chrono::nanoseconds pending_wait() const {
    const auto next = clock_.next_deadline();
    // Minus one nanosecond stands for no timer and cannot equal a real wait.
    return next ? *next - clock_.now() : std::chrono::nanoseconds(-1);
  }
  // Online with the link's two timers (ping and silence) set.
  bool wait_online() {
    return wait_for([&] { return link_state() == LinkState::Online && clock_.pending_timers() >= 2; });
  }
  std::size_t log_count(std::string_view message, core::log::Level level = core::log::Level::Info) const {
    return log_.count(level, link::kTarget, message);
  }

  core::log::CaptureSink log_;
  std::size_t outcomes_seen_ = 0;
  core::fs::EnvLookup env_;
  state::StateManager states_;
  shell::AppHandle app_;
  core::runtime::ManualClock clock_;
  platform::sim::ManualClock wall_;
  platform::sim::NetworkRoute route_;
  // Declared after the route its callback reads, so it is destroyed first.
  std::unique_ptr<netwatch::Watcher> watcher_;
  std::shared_ptr<link::LinkSettings> settings_;
  std::string token_;
  std::string user_id_;
  // Guards events_ and calls_, which the hooks fill from whichever thread runs them.
  std::mutex mu_;
  std::vector<std::pair<std::string, core::json::Value>> events_;
  std::vector<std::string> calls_;
};

}  // namespace kestrune::app::account::testing

// The setup steps on the sim shell: the safety net, the tray, the settings,
// the first-frame listener and the second-launch watcher.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/deep_link_inbox.hpp"
#include "app/shell/setup.hpp"
#include "app/single_instance.hpp"
#include "app/state/app_state.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/sim/webview.hpp"
#include "support/env.hpp"

namespace kestrune::app::shell {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
namespace wv = platform::webview;

// What the setup steps run against. Their threads (the safety net, the
// second-launch watcher) live for the process in the program, so each test's
// world is kept for the process too: a thread still running after its test
// must not find the shell, the bridge or the states gone.
struct World {
  platform::sim::SimShell sim;
  Bridge bridge{sim, command_authority(), "k"};
  AppContext context = generate_context(embedded_asset_table());
  state::StateManager states;
};

// Puts a fresh World into a list that is never deleted. Each one sits on the heap behind its own
// pointer, so the reference handed out stays valid when the vector grows. The lock covers the push
// and the read of the last entry together, so two callers cannot get the same World.
World& new_world() {
  static auto* kept = new std::vector<std::unique_ptr<World>>();  // never freed: reachable to the end
  static std::mutex mu;
  std::lock_guard lock(mu);
  kept->push_back(std::make_unique<World>());
  return *kept->back();
}

// Each test gets its own World but only refers to it; home, env, app and hooks belong to the
// fixture and go when the test ends. A thread that may outlive the test therefore needs its own
// copy of the handle.
class Setup : public ::testing::Test {
 protected:
  // Opens main hidden, so a window seen visible later was shown by something the test did or
  // started. The environment names the temporary directory as the home root, which keeps the
  // settings and inbox paths apart from test to test.
  void SetUp() override {
    env = testing::env_of({{std::string(core::fs::kHomeRootEnv), home.path().string()}});
    states.manage(state::AppState::create(env));
    app.shell = &sim;
    app.bridge = &bridge;
    app.context = &context;
    app.states = &states;
    app.env = env;
    app.args = {"kestrune"};
    wv::WindowConfig c;
    c.label = "main";
    c.visible = false;
    ASSERT_TRUE(sim.open_window(c));
    hooks.safety_net_delay = 20ms;
  }
  // Runs the closures posted to the main thread until `done` holds (bounded).
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Draining comes before the check, so done sees the effects of closures already posted. With a
    // done that is never true, this simply runs the main-thread work for the given time and
    // returns false.
    while (std::chrono::steady_clock::now() < deadline) {
      sim.drain();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  World& world = new_world();
  kestrune::testing::ShortTempDir home;
  core::fs::EnvLookup env;
  platform::sim::SimShell& sim = world.sim;
  Bridge& bridge = world.bridge;
  AppContext& context = world.context;
  state::StateManager& states = world.states;
  AppHandle app;
  SetupHooks hooks;
};

TEST_F(Setup, ThePageThatNeverShowsItsWindowGetsItShownOnceWithAWarning) {
  log::CaptureSink cap;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  ASSERT_TRUE(drain_until([&] { return sim.sim_window("main")->state().visible; })) << cap.dump();
  EXPECT_EQ(cap.count(log::Level::Warn, kSetupTarget, kSafetyNetShows), 1u);
}

TEST_F(Setup, AWindowTheNetFindsShownIsLeftAlone) {
  log::CaptureSink cap;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  (void)sim.sim_window("main")->show();
  // Five times the 20 ms delay, so the net's time has passed; the drain then runs whatever it
  // posted. The single show in the call list is the test's own.
  std::this_thread::sleep_for(100ms);
  sim.drain();
  EXPECT_EQ(cap.count(log::Level::Warn, kSetupTarget, kSafetyNetShows), 0u);
  EXPECT_EQ(sim.sim_window("main")->state().calls, (std::vector<std::string>{"show"}));
}

// Shown by the page, then hidden to the tray before the net's time: the net
// leaves it hidden (it would pop up again under the user's hand otherwise).
TEST_F(Setup, AWindowShownAndHiddenBeforeTheNetsTimeStaysHidden) {
  log::CaptureSink cap;
  // Leaves room for both steps: the show comes at once, the hide after about 100 ms, and the next
  // 500 ms run well past the net's 300 ms.
  hooks.safety_net_delay = 300ms;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  (void)sim.sim_window("main")->show();
  EXPECT_FALSE(drain_until([] { return false; }, 100ms));
  (void)sim.sim_window("main")->hide();
  EXPECT_FALSE(drain_until([] { return false; }, 500ms));
  EXPECT_FALSE(sim.sim_window("main")->state().visible);
  EXPECT_EQ(cap.count(log::Level::Warn, kSetupTarget, kSafetyNetShows), 0u);
}

TEST_F(Setup, NoTrayHostIsOneLineAndTheStartGoesOn) {
  log::CaptureSink cap;
  // NoHost is an ordinary answer: the steps succeed and tray_missing records it for the close
  // rule. An Err, as further down, makes create_tray return that text to its caller.
  sim.set_tray_answer(wv::TrayKind::NoHost);
  EXPECT_TRUE(run_setup_steps(app, hooks, {}).ok());
  EXPECT_EQ(cap.count(log::Level::Info, kSetupTarget, kNoTrayHost), 1u);
  EXPECT_FALSE(sim.tray().has_value());
  EXPECT_TRUE(cap.contains(log::Level::Info, kSetupTarget, kConfigLoaded, {{"relay", "relay.kestrune.net"}}));
  // Closing the main window then acts as with the tray switched off.
  EXPECT_TRUE(states.get<state::AppState>().tray_missing->load());

  sim.set_tray_answer(Err(std::string("broken")));
  EXPECT_EQ(create_tray(app).error(), "broken");
}

TEST_F(Setup, TheTrayShowsTogglesAndQuits) {
  sim.set_tray_answer(wv::TrayKind::StatusIcon);
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  auto tray = sim.tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_FALSE(states.get<state::AppState>().tray_missing->load());
  EXPECT_EQ(tray->tooltip, "Kestrune");
  EXPECT_EQ(tray->items, (std::vector<std::pair<std::string, std::string>>{{"show", "Show Kestrune"}, {"quit", "Quit"}}));
  EXPECT_EQ(tray->icon_rgba.size(), 32u * 32u * 4u);
  auto main = sim.sim_window("main");
  // Main starts hidden, so the first click shows it and the second hides it. The menu goes by id:
  // an unknown one ends nothing, and quit sets the exit code, which is empty until then.
  tray->on_left_click();
  EXPECT_TRUE(main->state().visible);
  tray->on_left_click();
  EXPECT_FALSE(main->state().visible);
  tray->on_item("show");
  EXPECT_TRUE(main->state().visible);
  tray->on_item("other");
  EXPECT_FALSE(sim.exit_code().has_value());
  tray->on_item("quit");
  EXPECT_EQ(sim.exit_code(), 0);
}

TEST_F(Setup, TheFirstVideoFrameIsLoggedWithItsPayload) {
  log::CaptureSink cap;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  // No drain follows, so the listener must have run by the time emit returns. The payload is
  // logged as JSON text, so the number 7 becomes "7".
  ASSERT_TRUE(bridge.emit("play-ready", core::json::Value(7)).ok());
  EXPECT_TRUE(cap.contains(log::Level::Info, kSetupTarget, kPlayReadyLogged, {{"payload", "7"}}));
}

TEST_F(Setup, TheSettingsFileReplacesTheDefaultsAndTheHooksRun) {
  auto config = core::config::config_file_path(env);
  std::filesystem::create_directories(config.parent_path());
  core::config::Config stored;
  stored.relay = "relay.example.test";
  stored.device_name = "Desk";
  testing::put(config, core::json::to_value(stored).to_text());
  std::vector<std::string> ran;
  hooks.start_capability_probe = [&](const AppHandle&) { ran.push_back("probe"); return true; };
  hooks.start_gamepad = [&](const AppHandle&) { ran.push_back("gamepad"); return true; };
  hooks.load_account = [&](const AppHandle&) { ran.push_back("account"); };
  hooks.listen_audit_events = [&](const AppHandle&) { ran.push_back("audit"); };
  hooks.recover_recordings = [&](const AppHandle&) { ran.push_back("recordings"); };
  log::CaptureSink cap;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  // Each hook adds its name as it is called, so this fixes the order of the calls as well as that
  // each runs once.
  EXPECT_EQ(ran, (std::vector<std::string>{"probe", "gamepad", "account", "audit", "recordings"}));
  EXPECT_EQ(states.get<state::AppState>().settings->get().device_name, "Desk");
  EXPECT_TRUE(cap.contains(log::Level::Info, kSetupTarget, kConfigLoaded, {{"relay", "relay.example.test"}}));
}

TEST_F(Setup, ASettingThatCannotBeReadIsNamedOnceAndTheOthersAreKept) {
  auto config = core::config::config_file_path(env);
  std::filesystem::create_directories(config.parent_path());
  // Two fields hold the wrong JSON type: text for node_port and a number for connect_password.
  // Each gets one warning that names the field, while relay and device_name beside them are kept.
  testing::put(config, R"({"relay":"relay.example.test","device_name":"Desk","node_port":"x","connect_password":81726354})");
  log::CaptureSink cap;
  ASSERT_TRUE(run_setup_steps(app, hooks, {}).ok());
  const auto settings = states.get<state::AppState>().settings->get();
  EXPECT_EQ(settings.device_name, "Desk");
  EXPECT_EQ(settings.node_port, 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSetupTarget, kConfigFieldDefaulted, {{"field", "node_port"}})) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Warn, kSetupTarget, kConfigFieldDefaulted, {{"field", "connect_password"}}));
  EXPECT_EQ(cap.count(log::Level::Warn, kSetupTarget, kConfigFieldDefaulted), 2u);
  // The value that did not read is not written anywhere.
  EXPECT_EQ(cap.dump().find("81726354"), std::string::npos) << cap.dump();
  EXPECT_TRUE(cap.contains(log::Level::Info, kSetupTarget, kConfigLoaded, {{"relay", "relay.example.test"}}));
}

TEST_F(Setup, EachShowRequestShowsMainAndHandsTheInboxToTheDeepLinks) {
  SingleInstance first = decide_instance(env);
  ASSERT_EQ(first.role, InstanceRole::First);
  auto inbox = deep_link_inbox_dir(env);
  ASSERT_TRUE(inbox);
  // The link is in the inbox before the signal goes out, because the show request is given only
  // the socket and no link: the watcher finds the link in the inbox.
  ASSERT_TRUE(deep_link_inbox_write(*inbox, "kestrune://connect/123456789").ok());
  log::CaptureSink cap;
  // The watcher runs for the life of the process, as in the program.
  auto* listener = new platform::instance::ShowListener(std::move(first.show));
  // Detached, so it may outlive the test: it takes its own copy of the handle, whose pointers lead
  // into the kept World, and the listener is on the heap and not freed.
  std::thread([app = app, listener] { watch_second_launch(app, *listener); }).detach();
  platform::instance::signal_show(*first.show_socket);
  EXPECT_TRUE(drain_until([&] {
    return cap.contains(log::Level::Info, deep_link::kTarget, deep_link::kReceived,
                        {{"source", "second-launch"}, {"kind", "connect"}}) &&
           sim.sim_window("main")->state().visible;
  })) << cap.dump();
  auto calls = sim.sim_window("main")->state().calls;
  // Each search starts at the previous hit, so the calls must come as show, unminimize, set_focus,
  // with others allowed between. A missing call leaves the iterator at the end, and the searches
  // after it then fail too.
  auto show = std::find(calls.begin(), calls.end(), "show");
  auto unmin = std::find(show, calls.end(), "unminimize");
  EXPECT_NE(std::find(unmin, calls.end(), "set_focus"), calls.end());
}

}  // namespace
}  // namespace kestrune::app::shell

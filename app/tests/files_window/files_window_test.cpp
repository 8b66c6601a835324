// The files window on the simulated shell: one window per session, its
// title, size and start script, and the refusal for an unknown session.

#include "app/files_window/files_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/shell/role_globals.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/tests/support/dispatch.hpp"
#include "app/tests/support/env.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::files_window {
namespace files_window_test {

using namespace std::chrono_literals;

// Sends open_files_window through the command dispatcher against a simulated shell, then checks
// which windows opened and what they were given. The rig ties session state, window states and the
// simulated app together, and a test adds its sessions before it opens a window. The command needs
// the main thread, so open_cmd plays that thread, draining the shell while it polls for the reply.
// The last test needs no rig and checks the start script's text alone.
struct WindowRig {
  WindowRig() {
    states.manage(state);
    app = sim.handle();
    app.states = &states;
    register_commands(registry, app);
    // The dispatcher gets its own copy of the registry, so the commands must be registered before
    // this; later additions to registry would not reach it.
    dispatcher = std::make_unique<commands::Dispatcher>(std::make_shared<const commands::Registry>(registry),
                                                        core::runtime::executor(), &core::runtime::process_runtime());
  }
  void add_session(std::uint64_t id) { play::insert_session(*state, id, std::make_shared<play::PlaySession>()); }

  // The command waits for the main thread: the test is that thread.
  std::pair<bool, std::string> open_cmd(std::uint64_t id, const std::string& peer) {
    auto reply = testing::dispatch_command(*dispatcher, "open_files_window",
                                           R"({"id":)" + std::to_string(id) + R"(,"peer":)" +
                                               core::json::Value(peer).to_text() + "}",
                                           state);
    // A plain wait would hang, since the reply depends on this thread draining the shell. Polling
    // every 5 ms lets both go on, and the 20 s limit turns a lost reply into a failed comparison.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (reply.wait_for(5ms) != std::future_status::ready) {
      sim.sim.drain();
      if (std::chrono::steady_clock::now() > until) return {false, "no answer"};
    }
    auto r = reply.get();
    return {r.ok, r.json};
  }

  // Members are initialised in the order they stand here: env reads root and state reads env, so
  // keep them in this order.
  std::filesystem::path root = testing::test_dir();
  core::fs::EnvLookup env = testing::env_of({{"KESTRUNE_HOME", (root / "home").string()}});
  testing::SimApp sim{{"share-box"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(env);
  shell::AppHandle app;
  commands::Registry registry;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

const std::pair<bool, std::string> kNull{true, "null"};

TEST(FilesWindow, ASecondOpenBringsTheOneWindowBack) {
  WindowRig rig;
  rig.add_session(3);
  rig.add_session(4);
  EXPECT_EQ(rig.open_cmd(3, "Office PC"), kNull);
  auto w = rig.sim.sim.sim_window("files-3");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->minimize().ok());
  EXPECT_EQ(rig.open_cmd(3, "Office PC"), kNull);
  EXPECT_FALSE(w->state().minimized);
  EXPECT_TRUE(w->state().visible);
  EXPECT_TRUE(w->state().focused);
  EXPECT_EQ(rig.open_cmd(4, "Office PC"), kNull);
  // Three opens succeeded but two windows exist, so the second open for session 3 made no new one.
  auto opened = rig.sim.sim.opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].label, "files-3");
  EXPECT_EQ(opened[1].label, "files-4");
  const auto& c = opened[0];
  EXPECT_EQ(c.title, "Kestrune — Files — Office PC");
  EXPECT_EQ(c.width, 780);
  EXPECT_EQ(c.height, 540);
  EXPECT_EQ(c.min_width, 520);
  EXPECT_EQ(c.min_height, 360);
  EXPECT_NE(c.init_script.find(R"(window.__FILES__={"id":3,"peer":"Office PC"};)"), std::string::npos);
}

TEST(FilesWindow, AnUnknownSessionIsRefusedAndLogged) {
  WindowRig rig;
  core::log::CaptureSink capture;
  // The error arrives as JSON text, hence the quotes around the message.
  EXPECT_EQ(rig.open_cmd(9, "Desk"), std::make_pair(false, "\"" + std::string(kNotConnected) + "\""));
  EXPECT_TRUE(rig.sim.sim.opened().empty());
  EXPECT_TRUE(capture.contains(core::log::Level::Warn, kLogTarget, kOpenFailed, {{"error", kNotConnected}}));
}

TEST(FilesWindow, NoPeerTextEndsTheStartScriptEarly) {
  struct Case {
    const char* peer;
    const char* want;
  };
  // Each "</" becomes "<\/", which means the same in a script string but closes no tag; an opening
  // tag stays as it is. The third literal is split because "\xA8b" would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"Desk \"A\"", R"(window.__FILES__={"id":1,"peer":"Desk \"A\""};)"},
      {"x</script><script>alert(1)</script>", R"(window.__FILES__={"id":1,"peer":"x<\/script><script>alert(1)<\/script>"};)"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(window.__FILES__={"id":1,"peer":"a\u2028b\u2029"};)"},
      {"Büro", "window.__FILES__={\"id\":1,\"peer\":\"Büro\"};"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::files_script(1, c.peer), c.want) << c.peer;
}

}  // namespace files_window_test
}  // namespace kestrune::app::files_window

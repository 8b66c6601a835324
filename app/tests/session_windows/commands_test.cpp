// Detaching a play session into its own window, putting it back and closing
// it, through the dispatcher on the sim shell, with the video window moved in
// a simulated window tree and a real child standing for the viewer program.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/session_windows/commands.hpp"
#include "app/session_windows/registry.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/shell/window_events.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "app/window_event_hooks.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "platform/sim/window_reparent.hpp"
#include "support/env.hpp"

namespace kestrune::app::session_windows {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSwId = 31;
constexpr std::uint64_t kSwVideo = 0x5001;

class SwCaller final : public commands::CallingWindow {
 public:
  explicit SwCaller(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

class SessionWindowCommands : public ::testing::Test {
 protected:
  SessionWindowCommands() {
    platform::window_reparent::set_os_reparent(&tree);
    states.manage(state);
    handle = app.handle();
    handle.states = &states;
    // The application's own close rules, as the start-up wires them.
    wire_window_event_hooks(events);
    platform::webview::Hooks h;
    h.close_requested = [this](platform::webview::Window& w) { return shell::on_close_requested(handle, events, w); };
    app.sim.set_hooks(std::move(h));
    auto main = app.sim.open_window(platform::webview::WindowConfig{.label = "main"});
    EXPECT_TRUE(main.ok());
    main_handle = *(*main)->native_handle();
    register_commands(registry, handle);
    dispatcher.emplace(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
    state->sessions->with([&](state::ViewerSessions& t) { t[kSwId] = session; });
  }
  ~SessionWindowCommands() override {
    if (session->viewer_program) process::kill_and_reap(*session->viewer_program);
    rt.shutdown();
    detached_remove(kSwId);
    closing_remove(kSwId);
    set_forget_hooks(ForgetHooks{});
    platform::window_reparent::set_os_reparent(nullptr);
  }

  // A live child stands for the viewer program; its video window is a child of "main".
  std::uint32_t give_viewer_program() {
    platform::SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.input = spec.output = spec.error = platform::Stdio::Null;
    auto child = platform::os_child_processes().spawn(spec);
    EXPECT_TRUE(child.ok());
    const std::uint32_t pid = child->process->id();
    session->viewer_program = std::move(*child);
    tree.add_window(0x5000, main_handle, std::nullopt);  // the page's own child, no owner
    tree.add_window(0x4FFF, main_handle, 4242);         // another program's
    tree.add_window(kSwVideo, main_handle, pid);
    return pid;
  }

  // {ok, answer} of one call from the window `caller`.
  std::pair<bool, std::string> call(const std::string& command, const std::string& args, const std::string& caller) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.window = std::make_shared<SwCaller>(caller);
    inv.state = state;
    inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher->dispatch(std::move(inv)));
    // A sync command runs here; an async one on the runtime, its window calls answered at once by the sim.
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << command;
    return answer.get();
  }
  std::string detach(const std::string& payload = R"({"session":{"label":"Desk"}})", const std::string& from = "main") {
    auto [ok, text] = call("detach_session", R"({"id":31,"payload":)" + payload + "}", from);
    return ok ? text : "error " + text;
  }
  std::optional<std::uint64_t> video_parent() {
    return play::with_session(*state, kSwId, [](play::PlaySession& s) { return s.video_parent; }).value_or(std::nullopt);
  }

  platform::sim::SimReparent tree;
  testing::SimApp app{{"session-reattached", "play-ended"}};
  state::StateManager states;
  std::shared_ptr<state::AppState> state = state::AppState::create(app::testing::env_of({}));
  std::shared_ptr<play::PlaySession> session = std::make_shared<play::PlaySession>();
  shell::AppHandle handle;
  shell::WindowEventHooks events;
  std::uint64_t main_handle = 0;
  commands::Registry registry;
  core::runtime::Runtime rt{2, 1};
  std::optional<commands::Dispatcher> dispatcher;
};

TEST_F(SessionWindowCommands, DetachMovesTheVideoIntoTheNewWindowAndReattachBringsItBack) {
  give_viewer_program();
  EXPECT_EQ(detach(), "null");
  auto window = app.sim.sim_window("session-31");
  ASSERT_TRUE(window);
  const auto& config = window->config();
  EXPECT_EQ(config.title, "Kestrune — Desk");
  EXPECT_EQ(config.url, "index.html?session=31");
  EXPECT_EQ(config.width, 1100);
  EXPECT_EQ(config.height, 720);
  EXPECT_EQ(config.min_width, 640);
  EXPECT_EQ(config.min_height, 400);
  EXPECT_TRUE(window->state().visible);
  const std::uint64_t session_handle = *window->native_handle();
  // Only the viewer program's window moved, from the main window into the new one.
  EXPECT_EQ(tree.moves(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSwVideo, session_handle}}));
  EXPECT_EQ(video_parent(), session_handle);
  EXPECT_EQ(window_label_for_session(kSwId), "session-31");

  EXPECT_EQ(detach(), "error \"Session already has a window\"");
  EXPECT_EQ(call("detached_session", R"({"id":31})", "main"), std::make_pair(false, std::string("\"Wrong session window\"")));
  EXPECT_EQ(call("detached_session", R"({"id":31})", "session-31"),
            std::make_pair(true, std::string(R"({"session":{"label":"Desk"}})")));
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"x":1}})", "main"),
            std::make_pair(false, std::string("\"Wrong session window\"")));

  app.clear();
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"back":true}})", "session-31"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  EXPECT_EQ(video_parent(), main_handle);
  EXPECT_EQ(window_label_for_session(kSwId), "main");
  EXPECT_FALSE(app.sim.window("session-31")) << "destroyed";
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("session-reattached"), std::string(R"({"back":true})")));
  EXPECT_EQ(call("detached_session", R"({"id":31})", "session-31"),
            std::make_pair(false, std::string("\"Session window has closed\"")));
}

TEST_F(SessionWindowCommands, RefusedDetachesChangeNothing) {
  give_viewer_program();
  EXPECT_EQ(detach(R"({})", "session-9"), "error \"Session is not available to detach\"");
  auto [ok, text] = call("detach_session", R"({"id":77,"payload":null})", "main");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "\"Session is not available to detach\"");
  // The video cannot move (the server refuses it): no window, no entry, the video where it was.
  tree.refuse(kSwVideo, "BadMatch (invalid parameter attributes)");
  EXPECT_EQ(detach(), "error \"Could not move the native video window\"");
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_FALSE(is_detached(kSwId));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  EXPECT_EQ(video_parent(), std::nullopt);
  // A window that cannot be built.
  app.sim.set_open_failure("no display");
  EXPECT_EQ(detach(), "error \"no display\"");
  EXPECT_FALSE(is_detached(kSwId));
}

TEST_F(SessionWindowCommands, TitlesComeFromThePayloadInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"session":{"label":"A"},"target":"B"})", "Kestrune — A"},
      {R"({"session":{"label":5},"target":"B"})", "Kestrune — B"},
      {R"({"session":"S","target":"B"})", "Kestrune — S"},
      {R"({"name":"N"})", "Kestrune — N"},
      {R"({"session":{"label":null},"target":7,"name":false})", "Kestrune — Session"},
      {"null", "Kestrune — Session"},
  };
  for (const auto& [payload, title] : cases)
    EXPECT_EQ(window_title(*core::json::Value::parse(payload)), title) << payload;
}

TEST_F(SessionWindowCommands, WithoutAViewerProgramTheWindowOpensAndNothingMoves) {
  EXPECT_EQ(detach(R"({"target":"123 456 789"})"), "null");
  ASSERT_TRUE(app.sim.window("session-31"));
  EXPECT_EQ(app.sim.sim_window("session-31")->config().title, "Kestrune — 123 456 789");
  EXPECT_TRUE(tree.moves().empty());
}

TEST_F(SessionWindowCommands, ClosingTheWindowEndsTheSessionAndTellsThePages) {
  give_viewer_program();
  ASSERT_EQ(detach(), "null");
  EXPECT_EQ(call("close_session_window", R"({"id":31})", "session-8"),
            std::make_pair(false, std::string("\"Wrong session window\"")));
  EXPECT_EQ(call("close_session_window", R"({"id":99})", "main"),
            std::make_pair(false, std::string("\"Session window is unavailable\"")));
  app.clear();
  // The user's close: the registry takes it, and the close task tears it down.
  app.sim.user_close("session-31");
  ASSERT_TRUE(app.wait_for(1));
  EXPECT_EQ(app.events()[0], std::make_pair(std::string("play-ended"), std::string("31")));
  for (int i = 0; i < 200 && (is_closing(kSwId) || app.sim.window("session-31")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_FALSE(is_closing(kSwId));
  EXPECT_FALSE(is_detached(kSwId));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle) << "the video went back before the session stopped";
  EXPECT_FALSE(play::with_session(*state, kSwId, [](play::PlaySession&) { return true; }).has_value());
  // The tray is on: the application goes on.
  EXPECT_FALSE(app.sim.exit_code());
}

TEST_F(SessionWindowCommands, TheLastSessionWindowClosingEndsTheApplicationWithoutATrayAndAHiddenMain) {
  state->no_tray->store(true);
  ASSERT_EQ(detach(), "null");
  // Closing the main window with a session window open only hides it.
  app.sim.user_close("main");
  ASSERT_TRUE(app.sim.window("main"));
  EXPECT_FALSE(app.sim.sim_window("main")->state().visible);
  EXPECT_EQ(call("close_session_window", R"({"id":31})", "session-31"), std::make_pair(true, std::string("null")));
  for (int i = 0; i < 200 && !app.sim.exit_code(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.sim.exit_code(), 0);
}

TEST_F(SessionWindowCommands, TwoClosesMakeOneCloseTaskAndAShownMainKeepsTheApplication) {
  state->no_tray->store(true);
  ASSERT_EQ(detach(), "null");
  app.sim.user_close("main");
  // Shown again before the last session window closes: the application goes on.
  ASSERT_TRUE(app.sim.window("main")->show().ok());
  app.clear();
  EXPECT_EQ(call("close_session_window", R"({"id":31})", "main"), std::make_pair(true, std::string("null")));
  app.sim.user_close("session-31");
  for (int i = 0; i < 200 && (is_closing(kSwId) || app.sim.window("session-31")); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u) << "one close task, one \"play-ended\"";
  EXPECT_EQ(events[0].first, "play-ended");
  EXPECT_FALSE(app.sim.exit_code());
  // A session label the registry does not hold closes as any window does.
  ASSERT_TRUE(app.sim.open_window(platform::webview::WindowConfig{.label = "session-32"}).ok());
  app.sim.user_close("session-32");
  EXPECT_FALSE(app.sim.window("session-32"));
}

TEST_F(SessionWindowCommands, ReattachIsRefusedWhileTheWindowCloses) {
  ASSERT_EQ(detach(), "null");
  ASSERT_TRUE(closing_insert(kSwId));
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":1})", "session-31"),
            std::make_pair(false, std::string("\"Session is closing\"")));
  EXPECT_EQ(call("mac_video_rect", R"({"id":31,"screen":[0,0,1,1],"video":[0,0,1,1]})", "main"),
            std::make_pair(true, std::string("null")));
}

}  // namespace
}  // namespace kestrune::app::session_windows

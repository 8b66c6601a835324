// Detaching a play session into its own window, putting it back and closing
// it, through the dispatcher on the sim shell, with the video window moved in
// a simulated window tree and a real child standing for the viewer program;
// and the video move on the real shell under a private X server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/play/play_session.hpp"
#include "app/process/media_job.hpp"
#include "app/session_windows/commands.hpp"
#include "app/session_windows/registry.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_manager.hpp"
#include "app/shell/window_events.hpp"
#include "app/tests/support/real_shell.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "app/window_event_hooks.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/process.hpp"
#include "platform/sim/window_reparent.hpp"
#include "platform/webview.hpp"
#include "support/env.hpp"

namespace kestrune::app::session_windows {
namespace {

using namespace std::chrono_literals;

// Checks that a play session can leave the main window for one of its own, come back or be closed,
// and that the video window, the registry, the session's record and the pages' events agree
// afterwards, also when a step fails. Commands go through the dispatcher with the label of a
// calling window, as the answer depends on who asks. Most tests run on a simulated shell and
// window tree; the last moves a real window, with the shell's loop on the test's thread and the
// commands sent from another. Registry entries outlive a test unless removed.
constexpr std::uint64_t kSwId = 31;
constexpr std::uint64_t kSwVideo = 0x5001;

// Stands for the window a command comes from. It has nothing but a label, which the commands
// compare with the window that holds the session.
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
    // Installed for the whole process, so the video moves of the commands under test reach this
    // tree and no real window system. The destructor takes it out again.
    platform::window_reparent::set_os_reparent(&tree);
    states.manage(state);
    handle = app.handle();
    handle.states = &states;
    // The application's own close rules, as the start-up wires them.
    wire_window_event_hooks(events);
    platform::webview::Hooks h;
    // Sends a simulated user's close through the application's own rules, which decide whether the
    // window closes, hides or waits for a close task.
    h.close_requested = [this](platform::webview::Window& w) { return shell::on_close_requested(handle, events, w); };
    app.sim.set_hooks(std::move(h));
    auto main = app.sim.open_window(platform::webview::WindowConfig{.label = "main"});
    EXPECT_TRUE(main.ok());
    main_handle = *(*main)->native_handle();
    register_commands(registry, handle);
    // The dispatcher gets a copy of the registry, so the commands have to be registered before
    // this line.
    dispatcher.emplace(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
    state->sessions->with([&](state::ViewerSessions& t) { t[kSwId] = session; });
  }
  // The runtime stops first, so no task is still at work when the registry entries, the hooks and
  // the window tree are taken away. Removing the entries matters because each test uses session 31
  // again.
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
    // Read before the child is moved into the session; the windows below are matched by this
    // process id.
    const std::uint32_t pid = child->process->id();
    session->viewer_program = std::move(*child);
    tree.add_window(0x5000, main_handle, std::nullopt);  // the page's own child, no owner
    // Together with the ownerless window above, this one shows that the video is picked by its
    // owning process and not by being the first or the only child of "main".
    tree.add_window(0x4FFF, main_handle, 4242);         // another program's
    tree.add_window(kSwVideo, main_handle, pid);
    return pid;
  }

  // The {ok, answer} to come of one call from the window `caller`.
  std::future<std::pair<bool, std::string>> start_call(const std::string& command, const std::string& args,
                                                       const std::string& caller) {
    // Shared with the reply function, since the answer may come from a runtime thread after this
    // method has returned.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.window = std::make_shared<SwCaller>(caller);
    inv.state = state;
    inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher->dispatch(std::move(inv)));
    return answer;
  }
  std::pair<bool, std::string> call(const std::string& command, const std::string& args, const std::string& caller) {
    auto answer = start_call(command, args, caller);
    // A sync command runs here; an async one on the runtime, its window calls answered at once by the sim.
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready) << command;
    return answer.get();
  }
  // The payload is pasted in as raw JSON, so callers pass JSON text. A refusal comes back as
  // "error " followed by the answer's JSON, which is why the expected texts have quotes inside.
  std::string detach(const std::string& payload = R"({"session":{"label":"Desk"}})", const std::string& from = "main") {
    auto [ok, text] = call("detach_session", R"({"id":31,"payload":)" + payload + "}", from);
    return ok ? text : "error " + text;
  }
  // Gives nullopt both for an unknown session and for one whose video has not been moved yet;
  // value_or folds the two optionals into one.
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
  // Comes before the dispatcher that points to it, so the dispatcher is destroyed first.
  core::runtime::Runtime rt{2, 1};
  std::optional<commands::Dispatcher> dispatcher;
};

// Follows one session out and back. After each step the window tree, the parent noted in the
// session and the registry's label must name the same window, and only the session's own window
// may read the payload or ask to go back.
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

  // A second detach is refused even though it comes from "main", since the session has its window
  // already.
  EXPECT_EQ(detach(), "error \"Session already has a window\"");
  EXPECT_EQ(call("detached_session", R"({"id":31})", "main"), std::make_pair(false, std::string("\"Wrong session window\"")));
  EXPECT_EQ(call("detached_session", R"({"id":31})", "session-31"),
            std::make_pair(true, std::string(R"({"session":{"label":"Desk"}})")));
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"x":1}})", "main"),
            std::make_pair(false, std::string("\"Wrong session window\"")));

  // Drops what was recorded so far, so that the one event counted below can only come from the
  // reattach.
  app.clear();
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"back":true}})", "session-31"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  EXPECT_EQ(video_parent(), main_handle);
  EXPECT_EQ(window_label_for_session(kSwId), "main");
  EXPECT_FALSE(app.sim.window("session-31")) << "destroyed";
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  // The pages receive the reattach's payload as it was given, not the one stored at the detach.
  EXPECT_EQ(events[0], std::make_pair(std::string("session-reattached"), std::string(R"({"back":true})")));
  // The entry is gone, so the refusal now speaks of a closed window and no longer of a wrong one.
  EXPECT_EQ(call("detached_session", R"({"id":31})", "session-31"),
            std::make_pair(false, std::string("\"Session window has closed\"")));
}

TEST_F(SessionWindowCommands, RefusedDetachesChangeNothing) {
  give_viewer_program();
  // The session exists, but the call comes from a window that doesn't hold it; the next call has
  // the right window and an unknown id. Both get the same answer.
  EXPECT_EQ(detach(R"({})", "session-9"), "error \"Session is not available to detach\"");
  auto [ok, text] = call("detach_session", R"({"id":77,"payload":null})", "main");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "\"Session is not available to detach\"");
  // The video cannot move (the server refuses it): no window, no entry, the video where it was.
  tree.refuse(kSwVideo, "BadMatch (invalid parameter attributes)");
  // The move fails after the request itself was accepted, so the new window and the registry entry
  // both have to be undone.
  EXPECT_EQ(detach(), "error \"Could not move the native video window\"");
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_FALSE(is_detached(kSwId));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  // No move succeeded, so no parent was ever noted; this differs from a move that was made and
  // then reversed, which leaves "main" noted.
  EXPECT_EQ(video_parent(), std::nullopt);
  // A window that cannot be built.
  app.sim.set_open_failure("no display");
  EXPECT_EQ(detach(), "error \"no display\"");
  EXPECT_FALSE(is_detached(kSwId));
}

// The session's label comes first, then a session that is itself a string, then the target or the
// name. Values that are not strings are passed over: a label of 5 with target "B" gives "B", and a
// null label, a target of 7 and a name of false leave the fixed word "Session".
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

// A session whose viewer program has not started has no video to move, and that is no reason to
// refuse the detach.
TEST_F(SessionWindowCommands, WithoutAViewerProgramTheWindowOpensAndNothingMoves) {
  EXPECT_EQ(detach(R"({"target":"123 456 789"})"), "null");
  ASSERT_TRUE(app.sim.window("session-31"));
  EXPECT_EQ(app.sim.sim_window("session-31")->config().title, "Kestrune — 123 456 789");
  EXPECT_TRUE(tree.moves().empty());
}

TEST_F(SessionWindowCommands, ClosingTheWindowEndsTheSessionAndTellsThePages) {
  give_viewer_program();
  ASSERT_EQ(detach(), "null");
  // A session window that isn't this session's own may not close it. "main" may, so the next call
  // fails only because session 99 has no window.
  EXPECT_EQ(call("close_session_window", R"({"id":31})", "session-8"),
            std::make_pair(false, std::string("\"Wrong session window\"")));
  EXPECT_EQ(call("close_session_window", R"({"id":99})", "main"),
            std::make_pair(false, std::string("\"Session window is unavailable\"")));
  // The tray is on: closing "main" hides it.
  app.sim.user_close("main");
  ASSERT_TRUE(app.sim.window("main"));
  EXPECT_FALSE(app.sim.sim_window("main")->state().visible);
  app.clear();
  // The user's close: the registry takes it, and the close task tears it down.
  app.sim.user_close("session-31");
  ASSERT_TRUE(app.wait_for(1));
  EXPECT_EQ(app.events()[0], std::make_pair(std::string("play-ended"), std::string("31")));
  // The event can arrive before the teardown is over, so this waits up to two seconds for both the
  // closing mark and the window to go.
  for (int i = 0; i < 200 && (is_closing(kSwId) || app.sim.window("session-31")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_FALSE(is_closing(kSwId));
  EXPECT_FALSE(is_detached(kSwId));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle) << "the video went back before the session stopped";
  // The session has left the table, so with_session finds nothing to run its function on.
  EXPECT_FALSE(play::with_session(*state, kSwId, [](play::PlaySession&) { return true; }).has_value());
  // The tray is on: the application goes on.
  EXPECT_FALSE(app.sim.exit_code());
}

TEST_F(SessionWindowCommands, TheLastSessionWindowClosingEndsTheApplicationWithoutATrayAndAHiddenMain) {
  // Without a tray, a hidden main window leaves the user no way back, so the application must end
  // with its last session window.
  state->no_tray->store(true);
  ASSERT_EQ(detach(), "null");
  // Closing the main window with a session window open only hides it.
  app.sim.user_close("main");
  ASSERT_TRUE(app.sim.window("main"));
  EXPECT_FALSE(app.sim.sim_window("main")->state().visible);
  EXPECT_EQ(call("close_session_window", R"({"id":31})", "session-31"), std::make_pair(true, std::string("null")));
  // The command answers before its close task is done, so the exit code is polled for up to two
  // seconds.
  for (int i = 0; i < 200 && !app.sim.exit_code(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app.sim.exit_code(), 0);
}

// The command and the user's close ask for the same thing in turn; the closing mark lets only one
// of them start a task. This time "main" is visible at the end, so the application must not exit.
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
  // A second close task would show itself only by a late event, so it is given some time before
  // the events are counted.
  std::this_thread::sleep_for(100ms);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u) << "one close task, one \"play-ended\"";
  EXPECT_EQ(events[0].first, "play-ended");
  EXPECT_FALSE(app.sim.exit_code());
  // A session label the registry does not hold closes as any window does.
  ASSERT_TRUE(app.sim.open_window(platform::webview::WindowConfig{.label = "session-32"}).ok());
  // The registry has no entry for session 32, so this close needs no task and the window is gone
  // at once.
  app.sim.user_close("session-32");
  EXPECT_FALSE(app.sim.window("session-32"));
  // No session window left and no tray: closing "main" is not prevented.
  app.sim.user_close("main");
  EXPECT_FALSE(app.sim.window("main"));
}

// Both directions do several things in a row, and a failure late in the row has to undo the
// earlier ones. A failed show must bring the video back, and a failed event must leave the session
// detached, so that the user can try again.
TEST_F(SessionWindowCommands, AFailedShowOrEventSendLeavesTheSessionWhereItWas) {
  give_viewer_program();
  // A detach whose window cannot be shown: the video back in "main", no entry, no window.
  app.sim.set_show_failure("the window cannot be shown");
  EXPECT_EQ(detach(), "error \"the window cannot be shown\"");
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_FALSE(is_detached(kSwId));
  EXPECT_EQ(window_label_for_session(kSwId), "main");
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  EXPECT_EQ(video_parent(), main_handle);
  // The video went into the new window and came back: one move each way.
  ASSERT_EQ(tree.moves().size(), 2u);
  EXPECT_EQ(tree.moves()[1], std::make_pair(kSwVideo, main_handle));
  app.sim.set_show_failure(std::nullopt);

  ASSERT_EQ(detach(), "null");
  const std::uint64_t session_handle = *app.sim.window("session-31")->native_handle();
  // Counts how often "main" was asked to show itself. Its visibility would tell nothing here,
  // because it is visible already.
  const auto main_shows = [&] {
    const auto calls = app.sim.sim_window("main")->state().calls;
    return std::count(calls.begin(), calls.end(), "show");
  };
  const auto shows_before = main_shows();
  // A reattach whose event cannot go out: still detached, with its payload, its window and its video.
  app.clear();
  app.sim.set_event_failure("the page cannot be reached");
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"back":true}})", "session-31"),
            std::make_pair(false, std::string("\"the page cannot be reached\"")));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(window_label_for_session(kSwId), "session-31");
  // The payload of the detach is still stored; the refused reattach has not replaced it with its
  // own.
  EXPECT_EQ(call("detached_session", R"({"id":31})", "session-31"),
            std::make_pair(true, std::string(R"({"session":{"label":"Desk"}})")));
  ASSERT_TRUE(app.sim.window("session-31"));
  EXPECT_TRUE(app.sim.sim_window("session-31")->state().visible);
  EXPECT_EQ(tree.parent_of(kSwVideo), session_handle);
  EXPECT_EQ(video_parent(), session_handle);
  // The failed reattach did not bring the main window forward either.
  EXPECT_EQ(main_shows(), shows_before);
  // Once events go out again the same reattach goes through.
  app.sim.set_event_failure(std::nullopt);
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":{"back":true}})", "session-31"),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  EXPECT_FALSE(app.sim.window("session-31"));
}

// Sets up a close that arrives while a reattach is half done. The reattach has passed its check
// for a closing window and holds the window operations lock, so the close task has to wait; when
// its turn comes the session is back in "main", and there is nothing left to stop.
TEST_F(SessionWindowCommands, ACloseRequestDuringAReattachLetsItFinishAndStopsNothing) {
  give_viewer_program();
  ASSERT_EQ(detach(), "null");
  // The video move waits for the renderer lock, so the reattach is held after its checks.
  auto renderer = session->renderer_lock->try_acquire();
  ASSERT_TRUE(renderer);
  auto reattach = start_call("reattach_session", R"({"id":31,"payload":{"back":true}})", "session-31");
  // A waiter on the renderer lock is the sign that the reattach has reached its video move.
  // Closing earlier could let the close win, and the test would check another order.
  for (int i = 0; i < 2000 && session->renderer_lock->waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(session->renderer_lock->waiting(), 1u);
  app.clear();
  app.sim.user_close("session-31");
  ASSERT_TRUE(app.sim.window("session-31")) << "the close waits for the close task";
  // The mark is set at the user's request, before the task gets the lock.
  EXPECT_TRUE(is_closing(kSwId));
  for (int i = 0; i < 2000 && window_ops_lock().waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(window_ops_lock().waiting(), 1u) << "the close task waits for the reattach";
  // Lets the held reattach finish; only then can the close task take the operations lock.
  renderer.reset();

  ASSERT_EQ(reattach.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reattach.get(), std::make_pair(true, std::string("null")));
  // The reattach's answer does not mean that the close task has run. The mark is cleared when it
  // ends, so the session is looked at only after that.
  for (int i = 0; i < 2000 && is_closing(kSwId); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_closing(kSwId));
  EXPECT_FALSE(app.sim.window("session-31"));
  EXPECT_EQ(window_label_for_session(kSwId), "main");
  EXPECT_EQ(tree.parent_of(kSwVideo), main_handle);
  // The session goes on in the main window: no stop, no "play-ended".
  EXPECT_TRUE(play::with_session(*state, kSwId, [](play::PlaySession&) { return true; }).has_value());
  const auto events = app.events();
  // The only event is the reattach's; a stopped session would have added "play-ended".
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "session-reattached");
}

TEST_F(SessionWindowCommands, ReattachIsRefusedWhileTheWindowCloses) {
  ASSERT_EQ(detach(), "null");
  // Sets the mark by hand, with no close task behind it, so the session stays in the closing state
  // for the rest of the test. The fixture's destructor clears it.
  ASSERT_TRUE(closing_insert(kSwId));
  EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":1})", "session-31"),
            std::make_pair(false, std::string("\"Session is closing\"")));
  // Nothing to place here: null for any id from any window.
  for (const auto& [id, from] : std::vector<std::pair<std::string, std::string>>{
           {"31", "main"}, {"31", "session-31"}, {"31", "session-8"}, {"77", "main"}, {"77", "session-77"}}) {
    EXPECT_EQ(call("mac_video_rect", R"({"id":)" + id + R"(,"screen":[0,0,1,1],"video":[0,0,1,1]})", from),
              std::make_pair(true, std::string("null")))
        << id << " from " << from;
  }
}


// The first direct child of `parent` owned by `pid`, waited for.
std::optional<std::uint64_t> sw_child_of(std::uint64_t parent, std::uint32_t pid) {
  // Tries for up to twenty seconds, since the child process has to start and create its window
  // first. A failed listing counts as not there yet.
  for (int i = 0; i < 400; ++i) {
    if (auto children = platform::window_reparent::os_reparent().children_of(parent)) {
      for (const auto& c : *children)
        if (c.process == pid) return c.window;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Until `window` sits at (0, 0) of its parent with the size of `parent`'s client area.
std::string sw_fills(kestrune::testing::XClient& x, std::uint64_t window, std::uint64_t parent) {
  // The window is resized some time after the move, so the geometry is polled for up to ten
  // seconds. An empty result means that it fits; otherwise the last sizes seen come back as text,
  // and the failed comparison prints them.
  std::optional<std::array<int, 4>> g, p;
  for (int i = 0; i < 400; ++i) {
    g = x.geometry(window);
    p = x.geometry(parent);
    // The values are x, y, width and height. The window must start at the parent's corner, while
    // the parent's own position doesn't matter.
    if (g && p && (*g)[0] == 0 && (*g)[1] == 0 && (*g)[2] == (*p)[2] && (*g)[3] == (*p)[3]) return "";
    std::this_thread::sleep_for(25ms);
  }
  auto text = [](const std::optional<std::array<int, 4>>& a) {
    return a ? std::to_string((*a)[0]) + "," + std::to_string((*a)[1]) + " " + std::to_string((*a)[2]) + "x" +
                   std::to_string((*a)[3])
             : std::string("none");
  };
  return "window " + text(g) + ", parent " + text(p);
}

// Whether `window` is a direct child of `parent` now (the toolkit keeps windows of its own there too).
bool sw_holds(std::uint64_t parent, std::uint64_t window) {
  auto children = platform::window_reparent::os_reparent().children_of(parent);
  // A listing that fails counts as "not held", so a check that expects false also passes when the
  // parent can't be listed.
  if (!children) return false;
  return std::any_of(children->begin(), children->end(), [&](const auto& c) { return c.window == window; });
}

// Repeats the round trip with real windows and a child program that draws into the window it is
// given, to see that the video fills its new parent each time and that a window of another process
// stays in "main".
TEST(SessionWindowVideoX11, TheVideoMovesIntoTheSessionWindowAndBackFillingEachAndOthersStay) {
  KESTRUNE_ON_REAL_SHELL(gtk, x);

  shell::Bridge bridge{gtk, shell::command_authority(), "0123456789abcdef0123456789abcdef"};
  state::StateManager states;
  auto state = state::AppState::create(app::testing::env_of({}));
  states.manage(state);
  shell::AppHandle app;
  app.shell = &gtk;
  app.bridge = &bridge;
  app.states = &states;

  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 900, .height = 560});
  ASSERT_TRUE(main) << main.error();
  const std::uint64_t main_xid = *(*main)->native_handle();
  // Another program's window in "main", and the stand-in viewer program's.
  const unsigned long other = x->create_child_window(main_xid, 40, 30);
  ASSERT_NE(other, 0u);
  platform::SpawnSpec spec;
  spec.program = std::string(KESTRUNE_BINARY_DIR) + "/app/kestrune-video-child";
  // The child makes its window inside the window named here, so the video starts out in "main" as
  // in a real session.
  spec.args = {"--wid", std::to_string(main_xid)};
  spec.input = spec.output = platform::Stdio::Null;
  auto child = platform::os_child_processes().spawn(spec);
  ASSERT_TRUE(child.ok());
  const std::uint32_t pid = child->process->id();
  // Marks the window with a process id that differs from the child's, so that the search for the
  // video must pass it over.
  x->set_window_pid(other, static_cast<long>(pid) + 1);
  auto session = std::make_shared<play::PlaySession>();
  session->viewer_program = std::move(*child);
  state->sessions->with([&](state::ViewerSessions& t) { t[kSwId] = session; });
  // May be empty. That is checked on the driver thread, where leaving early still ends the shell's
  // loop.
  const auto video = sw_child_of(main_xid, pid);

  commands::Registry registry;
  register_commands(registry, app);
  core::runtime::Runtime rt{2, 1};
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
  auto call = [&](const std::string& command, const std::string& args, const std::string& caller) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.window = std::make_shared<SwCaller>(caller);
    inv.state = state;
    inv.reply = commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    // Gives up after a minute with a text no command answers, so the driver goes on to its end and
    // the loop is stopped.
    if (answer.wait_for(60s) != std::future_status::ready) return std::make_pair(false, std::string("no answer"));
    return answer.get();
  };

  // The commands ask the windows from the runtime; the shell answers on this thread's loop.
  std::thread driver([&] {
    // A failed ASSERT returns from this function at once. The destructor runs on that path too and
    // ends the loop; otherwise run() below would not return and the thread would not be joined.
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE(video) << "the stand-in's window never came";
    ASSERT_EQ(call("detach_session", R"({"id":31,"payload":{"target":"Desk"}})", "main"),
              std::make_pair(true, std::string("null")));
    auto window = gtk.window("session-31");
    ASSERT_TRUE(window);
    const std::uint64_t session_xid = *window->native_handle();
    EXPECT_TRUE(sw_holds(session_xid, *video));
    EXPECT_FALSE(sw_holds(main_xid, *video));
    // Looked at after the move itself, because the new parent has a size of its own and the video
    // has to be fitted to it.
    EXPECT_EQ(sw_fills(*x, *video, session_xid), "");
    EXPECT_TRUE(sw_holds(main_xid, other)) << "another program's window stays";

    EXPECT_EQ(call("reattach_session", R"({"id":31,"payload":null})", "session-31"),
              std::make_pair(true, std::string("null")));
    EXPECT_FALSE(gtk.window("session-31"));
    EXPECT_TRUE(sw_holds(main_xid, *video));
    EXPECT_TRUE(sw_holds(main_xid, other));
    EXPECT_EQ(sw_fills(*x, *video, main_xid), "");
    // The session's own note of the parent must follow the real move, as a later move starts from
    // this record.
    EXPECT_EQ(play::with_session(*state, kSwId, [](play::PlaySession& s) { return s.video_parent; }).value_or(std::nullopt),
              main_xid);
  });
  // Blocks this thread while it serves the window calls that the commands make from the runtime,
  // until the driver's guard calls exit.
  gtk.run();
  driver.join();

  // Ends the child and the runtime's tasks while the shell, the bridge and the state they use are
  // still alive.
  process::kill_and_reap(*session->viewer_program);
  rt.shutdown();
  (void)detached_remove(kSwId);
  // The hooks are kept outside this test, so they are emptied before its local objects go.
  set_forget_hooks(ForgetHooks{});
  (void)(*main)->destroy();
}

}  // namespace
}  // namespace kestrune::app::session_windows

// The keyboard capture owner and the session view layout through the
// dispatcher on the sim shell: which window may start, stop and engage a
// capture (the keyboard hook is a recording double here), the end of a
// capture with its window, the active pane, the view rectangle told to the
// viewer program and kept for its restart, and the full-screen order.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/io_cmds/keyboard_capture.hpp"
#include "app/io_cmds/view_layout.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/renderer_restart.hpp"
#include "app/session_windows/registry.hpp"
#include "app/shell/window_events.hpp"
#include "app/state/app_state.hpp"
#include "app/tests/support/real_shell.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "app/window_event_hooks.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/descriptor.hpp"
#include "platform/pointer_clip.hpp"
#include "support/env.hpp"

namespace kestrune::app::io_cmds {
namespace {

namespace log = core::log;
using namespace std::chrono_literals;

// Both numbers are ids in the session table. Only this one is also put in the detached registry,
// under the number its window label carries, which is why id 8 counts as a pane of the main
// window.
constexpr std::uint64_t kOwnWindowId = 7;  // shown in "session-7"
constexpr std::uint64_t kPaneId = 8;       // shown in "main"

// The sender of a command, reduced to its label. The sim window with the same label is the one
// whose focus, scale and cursor grab the tests set or read, so a caller must use a label that was
// opened.
class LayoutCaller final : public commands::CallingWindow {
 public:
  explicit LayoutCaller(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

// What the commands asked of the keyboard hook, in order.
struct HookRecord {
  // The start double checks that it runs on the main loop, stop and engage make no such check, so
  // the list is locked for calls from other threads.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::scoped_lock hold(mu);
    calls.push_back(std::move(c));
  }
  // Empties the list while reading it, so a comparison sees just the calls since the last take().
  std::vector<std::string> take() {
    std::scoped_lock hold(mu);
    return std::exchange(calls, {});
  }
};

// A pipe standing for the viewer program's input: what reached it.
struct ProgramInput {
  // The read end is made non-blocking so that drain() can stop at an empty pipe. Without that, a
  // test expecting no line would hang in read().
  ProgramInput() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = platform::OwnedFd(fds[0]);
    write_end = platform::OwnedFd(fds[1]);
    (void)platform::set_nonblocking(read_end);
  }
  // Reads until the pipe is empty (read gives -1) or closed (0), so "" means nothing was told. The
  // tests drain right after the command's answer, so the line has to be in the pipe by then.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Stays with the test while the write end moves into the session. Closing it early would make
  // the session's writes fail as to a broken pipe instead of filling the buffer.
  platform::OwnedFd read_end;
  platform::OwnedFd write_end;
};

// Runs the real commands through a real dispatcher, with doubles at the edges: sim windows, a
// recording keyboard hook and, where a test needs one, a pipe as the viewer program. The test
// thread doubles as the main loop, so commands have to go through call(), which keeps that loop
// turning.
class CaptureLayout : public ::testing::Test {
 protected:
  CaptureLayout() {
    handle = app.handle();
    // The destroyed-window road as the start-up wires it; the desktop-wide
    // focus and window-list hooks are the capture core's and stay quiet here.
    events.keyboard_focus = [](bool) {};
    events.toplevels_changed = [](std::vector<std::uint64_t>) {};
    wire_window_event_hooks(events);
    platform::webview::Hooks h;
    // A window destroyed in a test comes in here and goes on to the wired events, which is how
    // closing the owner's window can end its capture. The lambda reads handle and events at the
    // time of the call, so both must live as long as the sim windows.
    h.window_event = [this](platform::webview::Window& w, const platform::webview::WindowEvent& e) {
      shell::on_window_event(handle, events, w, e);
    };
    app.sim.set_hooks(std::move(h));
    EXPECT_TRUE(app.sim.open_window(platform::webview::WindowConfig{.label = "main"}).ok());
    EXPECT_TRUE(app.sim.open_window(platform::webview::WindowConfig{.label = "session-7"}).ok());
    EXPECT_TRUE(session_windows::detached_insert(kOwnWindowId, core::json::Value::parse("{}").value()));
    // The fixture's map and the state's table share the same session objects, so a test can look
    // straight at what a command changed. Each session gets its own sink, which lets the start
    // double tell whether it was handed the right one.
    for (std::uint64_t id : {kOwnWindowId, kPaneId}) {
      auto s = std::make_shared<play::PlaySession>();
      s->input_sink = std::make_shared<play::InputSink>();
      sessions[id] = s;
      state->sessions->with([&](state::ViewerSessions& t) { t[id] = s; });
    }
    set_keyboard_hook(KeyboardHook{
        .start = [this](const shell::AppHandle&, std::shared_ptr<play::InputSink> sink, bool mouse,
                        std::uint64_t id) {
          // Works for ids 7 and 8 alone, the ones the constructor put in the map. The step with id
          // 99 must be answered before the hook is reached.
          EXPECT_EQ(sink, sessions[id]->input_sink);
          // On the main loop: an engagement at the start may ask windows there without a deadlock.
          EXPECT_TRUE(app.sim.on_main_thread());
          hook.add("start " + std::to_string(id) + (mouse ? " mouse" : ""));
        },
        .stop = [this] { hook.add("stop"); },
        .engage = [this](const shell::AppHandle&) { hook.add("engage"); },
    });
    // Both groups of commands have to be registered before the dispatcher is built: it gets a copy
    // of the registry, and a later addition would not reach it.
    register_keyboard_capture_commands(registry, handle);
    register_view_layout_commands(registry, handle);
    dispatcher.emplace(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
  }
  ~CaptureLayout() override {
    // The runtime stops first, so no worker is still in a command while the rest is taken apart.
    // The detached entry and the capture owner live outside the fixture and would otherwise leak
    // into the next test.
    rt.shutdown();
    (void)session_windows::detached_remove(kOwnWindowId);
    reset_capture_owner_for_tests();
  }

  // Sends one command as the page of the window labelled caller would, and returns whether it
  // succeeded together with the raw JSON answer. It must run on the test thread, since it drains
  // the sim shell while waiting.
  std::pair<bool, std::string> call(const std::string& command, const std::string& args, const std::string& caller) {
    // Shared with the responder, so the promise lives as long as whichever side needs it longer.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.window = std::make_shared<LayoutCaller>(caller);
    inv.state = state;
    inv.reply =
        commands::Responder(command, [done](bool ok, std::string json) { done->set_value({ok, std::move(json)}); });
    EXPECT_TRUE(dispatcher->dispatch(std::move(inv))) << command;
    // This thread is the sim shell's main loop: work handed to it runs while the answer is awaited.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answer.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      app.sim.drain();
    EXPECT_EQ(answer.wait_for(0s), std::future_status::ready) << command;
    auto got = answer.get();
    // One more round for work the command queued without waiting for it, so a test that looks at
    // windows or hook calls next sees the finished result.
    app.sim.drain();
    return got;
  }
  // Sets the flag of one window and leaves the others as they are, so two sim windows can be
  // focused at once. A test that needs a window unfocused has to clear it itself.
  void focus(const std::string& label, bool on) { app.sim.sim_window(label)->set_focused(on); }
  // Gives a copy taken under the view state's lock, or nullopt while no rectangle has been kept.
  // The id must be 7 or 8.
  std::optional<play::ViewRect> view_rect(std::uint64_t id) {
    std::scoped_lock hold(sessions[id]->view_state->mu);
    return sessions[id]->view_state->view_rect;
  }

  testing::SimApp app{{"kbd-engaged"}};
  shell::AppHandle handle;
  shell::WindowEventHooks events;
  std::shared_ptr<state::AppState> state = state::AppState::create(app::testing::env_of({}));
  std::map<std::uint64_t, std::shared_ptr<play::PlaySession>> sessions;
  HookRecord hook;
  commands::Registry registry;
  core::runtime::Runtime rt{2, 1};
  // Empty until the constructor body has registered the commands. It is declared after rt because
  // it holds rt's address, and members are destroyed in reverse order, so it goes first.
  std::optional<commands::Dispatcher> dispatcher;
};

// Answers are compared as JSON text, which is why the error below carries its own quotes.
const std::string kNull = "null";
const std::string kFocusText = "\"Focus the session window to take control\"";

TEST_F(CaptureLayout, TheOwnerFollowsTheWindowsAndTheHookSeesOnlyWhatItShould) {
  // The steps share one state and build on each other: owner and focus carry over from one to the
  // next, so moving or removing a step changes what the later ones start from.
  struct Step {
    std::string name;
    std::string caller;
    std::string command;
    std::string args;
    std::vector<std::pair<std::string, bool>> focus;  // set before the call
    std::string answer;
    std::vector<std::string> hook;
    std::optional<CaptureOwner> owner;
    // Whether the take-over is logged. The line depends on the window and the focus, not on the
    // session being found: the step with id 99 logs it, then answers an error and leaves no owner.
    bool took_control = false;
  };
  // An owner is a session id and a window label together. A stop from "main", or one naming id 8,
  // therefore leaves this owner in place.
  const CaptureOwner own7{kOwnWindowId, "session-7"};
  // A refused stop or engage still answers null, so the hook list and the owner are what tell it
  // from an accepted one. In the last step session-7 takes over from "main" with just "start 7":
  // no "stop" comes between. That step needs session-7 still focused from the third one.
  const std::vector<Step> steps = {
      {"the main window for a session shown elsewhere", "main", "kbd_capture_start", R"({"id":7,"mouse":false})",
       {{"main", true}, {"session-7", false}}, kFocusText, {}, std::nullopt},
      {"the right window without the focus", "session-7", "kbd_capture_start", R"({"id":7,"mouse":false})", {},
       kFocusText, {}, std::nullopt},
      {"the focused session window", "session-7", "kbd_capture_start", R"({"id":7,"mouse":true})",
       {{"session-7", true}}, kNull, {"start 7 mouse"}, own7, true},
      {"a stop from another window", "main", "kbd_capture_stop", "{}", {}, kNull, {}, own7},
      {"a stop for another id", "session-7", "kbd_capture_stop", R"({"id":8})", {}, kNull, {}, own7},
      {"engaging from another window", "main", "kbd_engage", "{}", {}, kNull, {}, own7},
      {"engaging from the owner", "session-7", "kbd_engage", "{}", {}, kNull, {"engage"}, own7},
      {"the accepted area", "main", "kbd_capture_area", R"({"x":1,"y":2,"w":3,"h":4})", {}, kNull, {}, own7},
      {"the accepted pointer flag", "session-7", "kbd_capture_pointer", R"({"inside":true})", {}, kNull, {}, own7},
      {"the owner's stop with its id", "session-7", "kbd_capture_stop", R"({"id":7})", {}, kNull, {"stop"},
       std::nullopt},
      {"a stop with no owner still stops the hook", "main", "kbd_capture_stop", R"({"id":null})", {}, kNull, {"stop"},
       std::nullopt},
      {"an id no session has", "main", "kbd_capture_start", R"({"id":99,"mouse":false})", {{"main", true}},
       "\"session not found\"", {}, std::nullopt, true},
      {"a pane of the main window", "main", "kbd_capture_start", R"({"id":8,"mouse":false})", {}, kNull, {"start 8"},
       CaptureOwner{kPaneId, "main"}, true},
      {"another window takes it over", "session-7", "kbd_capture_start", R"({"id":7,"mouse":false})", {}, kNull,
       {"start 7"}, own7, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& [label, on] : s.focus) focus(label, on);
    // A fresh sink for each step, so a log line from an earlier take-over cannot satisfy this one.
    log::CaptureSink cap;
    auto [ok, text] = call(s.command, s.args, s.caller);
    EXPECT_EQ(text, s.answer);
    EXPECT_EQ(ok, s.answer == kNull);
    EXPECT_EQ(hook.take(), s.hook);
    EXPECT_EQ(capture_owner(), s.owner);
    EXPECT_EQ(cap.contains(log::Level::Info, kIoCmdsTarget, kTookControl), s.took_control) << cap.dump();
  }

  // Closing a window that does not own the capture leaves it; the owner's ends it.
  ASSERT_TRUE(app.sim.window("main")->destroy().ok());
  EXPECT_TRUE(hook.take().empty());
  EXPECT_EQ(capture_owner(), own7);
  // session-7 owns the capture here because the last step took it over, so this close must give
  // exactly one "stop" and clear the owner.
  ASSERT_TRUE(app.sim.window("session-7")->destroy().ok());
  EXPECT_EQ(hook.take(), std::vector<std::string>{"stop"});
  EXPECT_EQ(capture_owner(), std::nullopt);
}

TEST_F(CaptureLayout, ConfinementGoesToTheCallingWindowOnlyWhenItMayAct) {
  focus("session-7", true);
  ASSERT_EQ(call("kbd_capture_start", R"({"id":7,"mouse":false})", "session-7").second, kNull);
  // Another window while session-7 owns the capture: nothing is asked of any window.
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main").second, kNull);
  // The refusal was answered with null like a success, so the grab flags are the only sign of it.
  // Both windows are checked, in case the request went to the owner instead of the caller.
  EXPECT_FALSE(app.sim.sim_window("main")->state().cursor_grab);
  EXPECT_FALSE(app.sim.sim_window("session-7")->state().cursor_grab);
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "session-7").second, kNull);
  EXPECT_TRUE(app.sim.sim_window("session-7")->state().cursor_grab);
  EXPECT_EQ(call("confine_pointer", R"({"on":false})", "session-7").second, kNull);
  EXPECT_FALSE(app.sim.sim_window("session-7")->state().cursor_grab);
  // With no owner any window may confine; a failing grab is not the page's error.
  ASSERT_EQ(call("kbd_capture_stop", "{}", "session-7").second, kNull);
  // From here calls on this window fail until fail_with(std::nullopt). The second request then
  // shows that a failed grab does not stand in the way of a later one.
  app.sim.sim_window("main")->fail_with("no barriers here");
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main"), std::make_pair(true, kNull));
  app.sim.sim_window("main")->fail_with(std::nullopt);
  EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main").second, kNull);
  EXPECT_TRUE(app.sim.sim_window("main")->state().cursor_grab);
}

TEST_F(CaptureLayout, TheActivePaneMovesOnlyFromTheFocusedWindowThatShowsIt) {
  // The pane count decides what happens to a capture when the active pane moves. With main focused
  // and id 8 asked for, the active pane goes from 7 to 8 in both cases, but the hook hears "stop"
  // with two panes and nothing with one.
  struct Row {
    std::string name;
    std::string caller;
    bool focused;
    std::uint64_t id;
    std::uint64_t panes;
    std::uint64_t active_after;
    std::vector<std::string> hook;
    bool owner_kept;
  };
  // Before each row: active 7, the capture held by session 7's window.
  const std::vector<Row> rows = {
      {"an unfocused window", "main", false, kPaneId, 2, kOwnWindowId, {}, true},
      {"a session shown in another window", "session-7", true, kPaneId, 2, kOwnWindowId, {}, true},
      {"one pane: the capture stays", "main", true, kPaneId, 1, kPaneId, {}, true},
      {"two panes: the other session's capture ends", "main", true, kPaneId, 2, kPaneId, {"stop"}, false},
      {"the owner's own session again ends nothing", "session-7", true, kOwnWindowId, 2, kOwnWindowId, {}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A row may leave an owner behind, so it is cleared before the capture is started anew for
    // session-7.
    reset_capture_owner_for_tests();
    set_keyboard_hook(KeyboardHook{.start = [this](const shell::AppHandle&, std::shared_ptr<play::InputSink>, bool,
                                                   std::uint64_t id) { hook.add("start " + std::to_string(id)); },
                                   .stop = [this] { hook.add("stop"); }});
    focus("session-7", true);
    ASSERT_EQ(call("kbd_capture_start", R"({"id":7,"mouse":false})", "session-7").second, kNull);
    // Written straight into the state, since set_active_session has focus rules of its own, which
    // are what the row is about to test.
    state->active_play_session->store(kOwnWindowId);
    ASSERT_EQ(call("set_pane_count", R"({"count":)" + std::to_string(r.panes) + "}", "main").second, kNull);
    (void)hook.take();
    // The start above needed session-7 focused. The flag is cleared so that the row's own caller
    // and focus decide; rows that call from session-7 set it again on the next line.
    focus("session-7", false);
    focus(r.caller, r.focused);
    // The answer is null for the refused rows too, so the active pane read below is what shows
    // whether the move was made.
    EXPECT_EQ(call("set_active_session", R"({"playId":)" + std::to_string(r.id) + "}", r.caller).second, kNull);
    EXPECT_EQ(state->active_play_session->load(), r.active_after);
    EXPECT_EQ(hook.take(), r.hook);
    EXPECT_EQ(capture_owner().has_value(), r.owner_kept);
  }
}

TEST_F(CaptureLayout, APaneCountOfZeroIsKeptAsOne) {
  // The last count is the largest 64-bit value: it must be accepted, not answered with an error,
  // and is kept as the largest 32-bit one. The 1 after the 4 shows that the count can also go
  // down.
  for (auto [count, kept] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"0", 1}, {"4", 4}, {"1", 1}, {"18446744073709551615", 4294967295u}}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(call("set_pane_count", R"({"count":)" + count + "}", "main").second, kNull);
    EXPECT_EQ(state->pane_count->get(), kept);
  }
}

TEST(ViewRectScale, EachValueIsScaledRoundedHalfAwayFromZeroAndClamped) {
  struct Row {
    std::array<std::int32_t, 4> in;
    double scale;
    std::array<std::int32_t, 4> out;
  };
  // The lowest value is written as a subtraction because 2147483648 itself does not fit in 32
  // signed bits.
  constexpr std::int32_t kMax = 2147483647, kMin = -2147483647 - 1;
  // In the third row kMax * 2 would be 4294967294 and stays at kMax, and kMin stops at kMin in the
  // same way. The fourth row shows that the limits pass unchanged at scale 1.
  const std::vector<Row> rows = {
      {{10, 20, 101, 201}, 1.5, {15, 30, 152, 302}},  // 151.5 and 301.5 go up
      {{-1, -3, 0, 1}, 1.5, {-2, -5, 0, 2}},          // halves below zero go down
      {{kMax, kMin, 1, -1}, 2.0, {kMax, kMin, 2, -2}},
      {{kMax, kMin, 7, 9}, 1.0, {kMax, kMin, 7, 9}},
      {{3, 5, 1000, 700}, 1.25, {4, 6, 1250, 875}},  // 3.75 up, 6.25 down
  };
  for (const auto& r : rows) {
    EXPECT_EQ(scale_view_rect(r.in[0], r.in[1], r.in[2], r.in[3], r.scale), r.out) << r.scale;
  }
}

TEST_F(CaptureLayout, TheViewRectangleIsToldScaledAndKeptForTheNextProgram) {
  // Gives the page's units and the program's pixels different numbers: a width of 101 becomes
  // 151.5 and is told as 152.
  app.sim.sim_window("session-7")->set_scale(1.5);
  ProgramInput program;
  sessions[kOwnWindowId]->renderer_stdin->replace(std::move(program.write_end));

  EXPECT_EQ(call("native_view_rect", R"({"id":7,"x":10,"y":20,"w":101,"h":201})", "session-7").second, kNull);
  EXPECT_EQ(program.drain(), "viewrect 15 30 152 302\n");
  // The kept rectangle is the scaled one, equal to the line just sent, so a restarted program can
  // be told it without asking the window for its scale again.
  EXPECT_EQ(view_rect(kOwnWindowId), (play::ViewRect{15, 30, 152, 302}));

  // From a window that does not show the session: nothing kept, nothing told.
  EXPECT_EQ(call("native_view_rect", R"({"id":7,"x":1,"y":1,"w":1,"h":1})", "main").second, kNull);
  EXPECT_EQ(program.drain(), "");
  EXPECT_EQ(view_rect(kOwnWindowId), (play::ViewRect{15, 30, 152, 302}));

  // An unknown id answers null; a window whose scale cannot be read counts as 1.
  EXPECT_EQ(call("native_view_rect", R"({"id":99,"x":1,"y":1,"w":1,"h":1})", "main").second, kNull);
  app.sim.sim_window("main")->fail_with("gone");
  EXPECT_EQ(call("native_view_rect", R"({"id":8,"x":-5,"y":6,"w":640,"h":480})", "main").second, kNull);
  EXPECT_EQ(view_rect(kPaneId), (play::ViewRect{-5, 6, 640, 480}));

  // A session with no program: kept, and the lines a restarted program is told carry it.
  EXPECT_FALSE(sessions[kPaneId]->renderer_stdin->pipe.valid());
  // Held to the end of the test so the state cannot change while the lines are made from it.
  // view_rect() takes the same mutex and must not be called after this point.
  std::scoped_lock hold(sessions[kPaneId]->view_state->mu);
  EXPECT_EQ(session_cmds::view_state_lines(*sessions[kPaneId]->view_state),
            std::vector<std::string>{"viewrect -5 6 640 480\n"});
}

TEST_F(CaptureLayout, AProgramThatReadsNothingNeverHoldsTheCommandUp) {
  ProgramInput program;  // nobody reads: the pipe fills and stays full
  // Just the write end moves; the read end stays open in program, so writes meet a full pipe and
  // not a broken one. The lines are 17 to 20 bytes long, about 98 KB over 5000 calls, more than
  // the 64 KB a Linux pipe holds by default.
  sessions[kPaneId]->renderer_stdin->replace(std::move(program.write_end));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    // The width changes with each call, so the rectangle kept at the end tells which call it came
    // from.
    auto [ok, text] = call("native_view_rect", R"({"id":8,"x":1,"y":2,"w":)" + std::to_string(i) + R"(,"h":4})", "main");
    ASSERT_EQ(text, kNull) << i;
  }
  // Far beyond any fair cost of 5,000 calls: only a write that waits for the reader gets here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  // The last width sent is 4999, so the rectangle was still kept when the pipe had no room for its
  // line.
  EXPECT_EQ(view_rect(kPaneId), (play::ViewRect{1, 2, 4999, 4}));
}

TEST_F(CaptureLayout, LeavingFullScreenTurnsAlwaysOnTopOffFirst) {
  // Real full screen needs a window manager, which the test X server lacks:
  // the order is proven on the sim shell.
  struct Row {
    std::string args;
    std::vector<std::string> calls;
    bool fullscreen;
    bool on_top;
  };
  const std::vector<Row> rows = {
      {R"({"on":false})", {"set_always_on_top", "set_fullscreen", "set_focus"}, false, false},
      {R"({"on":true})", {"set_fullscreen", "set_focus"}, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    auto window = app.sim.sim_window("main");
    // Switched on before both rows: leaving full screen then has something to turn off, and
    // entering it shows that the flag is left alone.
    ASSERT_TRUE(window->set_always_on_top(true).ok());
    // The window's call list is its whole history, including the set_always_on_top just above.
    // What lies past this index belongs to the command.
    const auto before = window->state().calls.size();
    log::CaptureSink cap;
    EXPECT_EQ(call("set_window_fullscreen", r.args, "main").second, kNull);
    // One copy, so that begin and end below belong to the same vector.
    const auto calls = window->state().calls;
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), r.calls);
    EXPECT_EQ(window->state().fullscreen, r.fullscreen);
    EXPECT_EQ(window->state().always_on_top, r.on_top);
    EXPECT_TRUE(cap.contains(log::Level::Info, kIoCmdsTarget, kSetWindowFullscreen,
                             {{"on", r.fullscreen ? "true" : "false"}}))
        << cap.dump();
  }
}

TEST_F(CaptureLayout, DragAreasAreReadInBothFormsAndChangeNothing) {
  // The whole call history is compared, so any request to the window, not just a visible change,
  // would fail the test.
  const auto before = app.sim.sim_window("main")->state().calls;
  EXPECT_EQ(call("set_drag_areas", R"({"areas":[{"x":0,"y":0,"w":10,"h":5},[1,2,3,4]],"holes":[]})", "main").second,
            kNull);
  EXPECT_EQ(app.sim.sim_window("main")->state().calls, before);
  // An area in list form needs its four numbers; one with three is answered as an error, not
  // filled up.
  EXPECT_FALSE(call("set_drag_areas", R"({"areas":[[1,2,3]],"holes":[]})", "main").first);
}



// Tries for about 5 seconds (200 times 25 ms) and stops at the first success. The condition may
// run many times, so one that moves the pointer or sets the focus must be fit to repeat.
template <class F>
bool confine_eventually(F condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Here the roles of the threads are swapped: the test thread runs the GTK loop and a second thread
// drives the commands and the X client. ASSERT in that thread only leaves its lambda, so the
// clean-up at the end still runs.
TEST(ConfinePointerX11, TheCursorStaysInTheCallingWindowWithoutAPointerGrab) {
  KESTRUNE_ON_REAL_SHELL(gtk, x);
  if (!x->has_xtest()) GTEST_SKIP() << "the test X server has no XTest";

  shell::Bridge bridge{gtk, shell::command_authority(), "0123456789abcdef0123456789abcdef"};
  shell::AppHandle app;
  app.shell = &gtk;
  app.bridge = &bridge;
  auto state = state::AppState::create(app::testing::env_of({}));
  auto owner_session = std::make_shared<play::PlaySession>();
  owner_session->input_sink = std::make_shared<play::InputSink>();
  state->sessions->with([&](state::ViewerSessions& t) { t[5] = owner_session; });
  ASSERT_TRUE(session_windows::detached_insert(5, core::json::Value::parse("{}").value()));
  // Does nothing on purpose: this test needs a capture owner, not a working hook.
  set_keyboard_hook(KeyboardHook{.start = [](const shell::AppHandle&, std::shared_ptr<play::InputSink>, bool,
                                             std::uint64_t) {},
                                 .stop = [] {}});
  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 400, .height = 300});
  ASSERT_TRUE(main) << main.error();
  auto other = gtk.open_window(platform::webview::WindowConfig{.label = "session-5", .width = 300, .height = 200});
  ASSERT_TRUE(other) << other.error();

  commands::Registry registry;
  register_keyboard_capture_commands(registry, app);
  core::runtime::Runtime rt{2, 1};
  commands::Dispatcher dispatcher(std::make_shared<const commands::Registry>(registry), core::runtime::executor(rt), &rt);
  // Unlike the fixture's call(), it just waits and drains nothing, relying on the GTK loop running
  // on the other thread. It is meant for the driver thread; on the test thread it would hold up
  // that loop.
  auto call = [&](const std::string& command, const std::string& args, const std::string& caller) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    commands::Invoke inv;
    inv.command = command;
    inv.args = args;
    inv.window = std::make_shared<LayoutCaller>(caller);
    inv.state = state;
    inv.reply = commands::Responder(command, [done](bool, std::string json) { done->set_value(std::move(json)); });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    // After a minute without an answer the caller gets a text that no expectation matches, so the
    // test fails instead of hanging.
    if (answer.wait_for(60s) != std::future_status::ready) return std::string("no answer");
    return answer.get();
  };

  std::thread driver([&] {
    // Ends the GTK loop however the lambda is left, also by a failed ASSERT. Without it gtk.run()
    // would not return and join() would not be reached.
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE((*main)->show().ok());
    const std::uint64_t xid = *(*main)->native_handle();
    std::optional<std::array<int, 4>> g;
    ASSERT_TRUE(confine_eventually([&] {
      g = x->geometry(xid);
      return g && (*g)[2] > 0 && *(*main)->is_visible();
    }));
    // right and bottom lie one past the last pixel, so a confined cursor stops at right - 1.
    const int left = (*g)[0], top = (*g)[1], right = left + (*g)[2], bottom = top + (*g)[3];
    const int mid_y = (top + bottom) / 2;
    // Starts inside, then a mouse pushes past the right edge.
    auto push_right = [&] {
      x->warp_pointer(left + 10, mid_y);
      x->sync();
      x->fake_relative_motion(800, 0);
      return x->query_pointer().x;
    };

    // Nobody owns the capture: the calling window is confined, the last column kept.
    EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main"), "null");
    EXPECT_TRUE(confine_eventually([&] { return push_right() == right - 1; })) << push_right();
    // No grab: another client (and so the page under the cursor) still gets the pointer's clicks.
    EXPECT_TRUE(x->can_grab_pointer());
    EXPECT_EQ(call("confine_pointer", R"({"on":false})", "main"), "null");
    EXPECT_TRUE(confine_eventually([&] { return push_right() > right; })) << push_right();

    // Another window owns the capture: the main window's confinement is refused.
    ASSERT_TRUE((*other)->show().ok());
    const std::uint64_t other_xid = *(*other)->native_handle();
    // A failed focus query counts as not focused.
    auto other_focused = [&] {
      auto f = (*other)->is_focused();
      return f.ok() && *f;
    };
    // The focus is asked for again on each try, since X refuses it to a window that is not
    // viewable yet.
    ASSERT_TRUE(confine_eventually([&] {
      x->set_focus(other_xid);
      return other_focused();
    }));
    // Once focused it stays so while the server's focus stays on it (GTK's
    // own flag dropped for a moment just after, and the ask below was refused).
    for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(other_focused()) << "X focus " << x->focus_window() << ", session window " << other_xid;
    }
    ASSERT_EQ(call("kbd_capture_start", R"({"id":5,"mouse":false})", "session-5"), "null")
        << "X focus " << x->focus_window() << ", session window " << other_xid;
    EXPECT_EQ(call("confine_pointer", R"({"on":true})", "main"), "null");
    // A refusal has no event to wait for, so a confinement made by mistake is given time to take
    // hold before the push.
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(push_right(), right);
  });
  (void)gtk.run();
  // The driver uses the windows, the dispatcher and the X client by reference, so it has to end
  // before they go. The runtime is stopped after it, when no more commands can come.
  driver.join();
  rt.shutdown();
  // The clip, the detached entry and the owner belong to the whole process. A test that ended
  // early may have left the pointer confined, so it is freed here in any case.
  platform::pointer_clip::os_pointer_clip().unclip();
  (void)session_windows::detached_remove(5);
  reset_capture_owner_for_tests();
}

}  // namespace
}  // namespace kestrune::app::io_cmds

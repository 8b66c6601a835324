// The window-event handler's rules, on the sim shell.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <future>
#include <limits>

#include "app/shell/setup.hpp"
#include "app/shell/window_events.hpp"
#include "app/state/app_state.hpp"
#include "app/state/pending_approvals.hpp"
#include "app/window_routines.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::shell {
namespace {

namespace json = core::json;
namespace wv = platform::webview;

// Opens named windows on the sim shell, sends them focus, resize and close events, and checks what
// the handlers do in return. SetUp routes the sim's hooks into on_window_event and
// on_close_requested; what those report outward lands in focus_told, terminals and released. The
// tray switch and the waiting approvals live in AppState, which a test reaches through st() before
// it closes a window. The closures refer to the fixture's hooks rather than a copy, so a hook
// replaced in mid-test counts from the next event on.
class WindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    states.manage(state::AppState::create());
    app.shell = &sim;
    app.bridge = &bridge;
    app.states = &states;
    hooks.keyboard_focus = [this](bool any) { focus_told.push_back(any); };
    hooks.terminal_window_closed = [this](const AppHandle&, std::uint64_t n) { terminals.push_back(n); };
    hooks.release_keyboard = [this](const std::string& l) { released.push_back(l); };
    wv::Hooks h;
    h.window_event = [this](wv::Window& w, const wv::WindowEvent& e) { on_window_event(app, hooks, w, e); };
    h.close_requested = [this](wv::Window& w) { return on_close_requested(app, hooks, w); };
    sim.set_hooks(std::move(h));
    // The focus set is shared by the whole process, so a label left by an earlier test would keep
    // the answer at focused here.
    focus_set().labels.clear();
  }
  void open(const std::string& label) {
    wv::WindowConfig c;
    c.label = label;
    c.visible = true;
    ASSERT_TRUE(sim.open_window(c));
  }
  state::AppState& st() { return states.get<state::AppState>(); }

  platform::sim::SimShell sim;
  Bridge bridge{sim, command_authority(), "k"};
  state::StateManager states;
  AppHandle app;
  WindowEventHooks hooks;
  std::vector<bool> focus_told;
  std::vector<std::uint64_t> terminals;
  std::vector<std::string> released;
};

TEST_F(WindowEvents, ClosingMainHidesWhileTheTrayIsOnOrASessionWindowIsOpen) {
  open("main");
  sim.user_close("main");
  ASSERT_TRUE(sim.sim_window("main"));
  EXPECT_FALSE(sim.sim_window("main")->state().visible);

  st().no_tray->store(true);
  bool sessions = true;
  // Reads sessions by reference, so setting it to false below changes the answer for the next
  // close: with the tray off, an open session window alone keeps main hidden rather than gone.
  hooks.has_session_windows = [&] { return sessions; };
  (void)sim.sim_window("main")->show();
  sim.user_close("main");
  ASSERT_TRUE(sim.sim_window("main"));
  EXPECT_FALSE(sim.sim_window("main")->state().visible);

  sessions = false;
  sim.user_close("main");
  EXPECT_FALSE(sim.sim_window("main"));
}

// Whether closing "main" hides it or lets it go, from the tray, the switch
// and the session windows.
TEST(MainWindowClose, FollowsTheTrayTheSwitchAndTheSessionWindows) {
  struct Case {
    const char* what;
    wv::TrayKind tray;
    bool no_tray;
    bool sessions;
    bool closes;
  };
  // Main closes only when there is no usable tray, because it is switched off or has no host, and
  // no session window is open. With a session window open, main is hidden in both of those cases.
  const Case cases[] = {
      {"a tray", wv::TrayKind::Indicator, false, false, false},
      {"a tray switched off", wv::TrayKind::Indicator, true, false, true},
      {"a tray switched off, a session window open", wv::TrayKind::StatusIcon, true, true, false},
      {"no tray host", wv::TrayKind::NoHost, false, false, true},
      {"no tray host, a session window open", wv::TrayKind::NoHost, false, true, false},
      {"no tray host, the tray switched on", wv::TrayKind::NoHost, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::SimShell sim;
    Bridge bridge{sim, command_authority(), "k"};
    state::StateManager states;
    states.manage(state::AppState::create());
    AppHandle app;
    app.shell = &sim;
    app.bridge = &bridge;
    app.states = &states;
    WindowEventHooks hooks;
    hooks.has_session_windows = [&] { return c.sessions; };
    wv::Hooks h;
    h.close_requested = [&](wv::Window& w) { return on_close_requested(app, hooks, w); };
    sim.set_hooks(std::move(h));
    sim.set_tray_answer(c.tray);
    // Turns the tray answer into the state the close rule reads, so it must run before the close.
    // A missing host is still ok here.
    ASSERT_TRUE(create_tray(app).ok());
    states.get<state::AppState>().no_tray->store(c.no_tray);
    wv::WindowConfig main;
    main.label = "main";
    main.visible = true;
    ASSERT_TRUE(sim.open_window(main));
    sim.user_close("main");
    EXPECT_EQ(sim.sim_window("main") == nullptr, c.closes);
    // The last window gone ends the loop.
    EXPECT_EQ(sim.exit_code().has_value(), c.closes);
    if (!c.closes) {
      EXPECT_FALSE(sim.sim_window("main")->state().visible);
    }
  }
}

TEST_F(WindowEvents, TheSessionRegistryTakesItsWindowsFirstAndOtherWindowsClose) {
  open("session-4");
  open("files-2");
  std::vector<std::string> asked;
  // A true answer means the registry has taken the close over: session-4 stays open and visible,
  // neither hidden nor let go. files-2 gets false and closes, so the hook is asked about other
  // labels as well.
  hooks.forget_session_window = [&](const std::string& l) {
    asked.push_back(l);
    return l.starts_with("session-");
  };
  sim.user_close("session-4");
  EXPECT_TRUE(sim.sim_window("session-4"));
  EXPECT_TRUE(sim.sim_window("session-4")->state().visible);
  sim.user_close("files-2");
  EXPECT_FALSE(sim.sim_window("files-2"));
  EXPECT_EQ(asked, (std::vector<std::string>{"session-4", "files-2"}));
}

TEST_F(WindowEvents, AnApprovalWindowClosedWithoutAnAnswerRefuses) {
  auto [tx, rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
  auto [other_tx, other_rx] = core::runtime::make_oneshot<state::ApprovalAnswer>();
  st().pending_approvals->with([&](state::ApprovalSenders& t) {
    t.emplace(3, std::move(tx));
    t.emplace(4, std::move(other_tx));
  });
  open("approve-3");
  // The number in the label picks the sender: 3 gets the default answer, which is the refusal, and
  // leaves the table, while request 4 goes on waiting.
  sim.user_close("approve-3");

  std::optional<state::ApprovalAnswer> answer;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(
      ctx, [&, r = std::move(rx)]() mutable -> boost::asio::awaitable<void> { answer = co_await r.receive(); },
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(answer, state::ApprovalAnswer{});
  EXPECT_EQ(st().pending_approvals->with([](const auto& t) { return t.size(); }), 1u);
}

TEST_F(WindowEvents, TerminalLabelsCloseTheirTerminalOnlyWhenTheyParse) {
  // Only +7 and 9 are numbers that fit; the last but one is 2^64, one more than 64 bits hold. The
  // keyboard is released for all five, since that does not depend on the number.
  for (auto label : {"terminal-+7", "terminal-", "terminal-x", "terminal-18446744073709551616", "terminal-9"}) {
    open(label);
    sim.user_close(label);
  }
  EXPECT_EQ(terminals, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(released.size(), 5u);

  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // A label number is at most one plus and then digits only, leading zeros allowed, up to 2^64 -
  // 1. Anything else, an overflow and an empty text included, gives no value rather than a cut-off
  // one.
  for (const Case& c : std::vector<Case>{{"7", 7},
                                         {"+7", 7},
                                         {"007", 7},
                                         {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                                         {"18446744073709551616", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"++1", std::nullopt},
                                         {"7a", std::nullopt},
                                         {" 7", std::nullopt}}) {
    EXPECT_EQ(parse_label_number(c.text), c.value) << c.text;
  }
}

TEST_F(WindowEvents, FocusIsTrackedAndEveryLossTellsThePages) {
  open("main");
  open("files-1");
  (void)bridge.page_listens("main", std::string(kWindowBlurEvent));
  sim.send_event("main", {wv::WindowEventKind::Focused, true});
  sim.send_event("files-1", {wv::WindowEventKind::Focused, true});
  sim.send_event("main", {wv::WindowEventKind::Focused, false});
  sim.send_event("files-1", {wv::WindowEventKind::Focused, false});
  // One entry for each event, telling whether any window still has the focus: main's loss leaves
  // files-1 in the set, so the third is true, and only the last loss empties it.
  EXPECT_EQ(focus_told, (std::vector<bool>{true, true, true, false}));
  auto scripts = sim.sim_window("main")->state().scripts;
  // Main listens, so it gets the blur event for both losses, its own and that of files-1, and none
  // for the two gains.
  EXPECT_EQ(std::count_if(scripts.begin(), scripts.end(),
                          [](const std::string& s) { return s.find("\"window-blur\"") != std::string::npos; }),
            2);

  // A focused window that goes away tells the keyboard capture.
  sim.send_event("files-1", {wv::WindowEventKind::Focused, true});
  focus_told.clear();
  // The test sends no loss of focus here: the close itself has to take the label out of the set,
  // or the capture would go on as if focused.
  sim.user_close("files-1");
  EXPECT_EQ(focus_told, (std::vector<bool>{false}));
}

TEST_F(WindowEvents, TheFocusHookRunsWithoutTheFocusLockAndTheWindowListFollows) {
  // The capture's focus rule asks the X server and may take its time: the
  // focus lock must be free while it runs.
  std::vector<bool> lock_free;
  hooks.keyboard_focus = [&lock_free](bool) {
    // Tried from another thread: the hook's own thread holding it would not show.
    auto got = std::async(std::launch::async, [] {
      const bool free = focus_set().mu.try_lock();
      if (free) focus_set().mu.unlock();
      return free;
    });
    lock_free.push_back(got.get());
  };
  std::vector<std::vector<std::uint64_t>> lists;
  hooks.toplevels_changed = [&lists](std::vector<std::uint64_t> w) {
    std::sort(w.begin(), w.end());
    lists.push_back(std::move(w));
  };
  open("main");
  open("files-1");
  const auto handle = [this](const char* l) { return *sim.window(l)->native_handle(); };
  auto both = std::vector<std::uint64_t>{handle("main"), handle("files-1")};
  std::sort(both.begin(), both.end());
  sim.send_event("files-1", {wv::WindowEventKind::Focused, true});
  sim.send_event("files-1", {wv::WindowEventKind::Focused, false});  // a loss changes no window
  sim.send_event("files-1", {wv::WindowEventKind::Focused, true});
  const auto main_only = std::vector<std::uint64_t>{handle("main")};
  sim.user_close("files-1");  // focused when it goes: the capture hears of it
  // Four calls: gain, loss, gain and close, each finding the lock free. The lists come from the
  // two gains and the close alone, and the last one no longer holds the window that went.
  EXPECT_EQ(lock_free, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(lists, (std::vector<std::vector<std::uint64_t>>{both, both, main_only}));
}

TEST(FocusSet, AnswersWhetherAnyWindowIsFocused) {
  // The answer is whether the set is non-empty after the change. With main and files-1 in, taking
  // out main leaves true and taking out files-1 gives false; removing a label that was never in
  // leaves "a", so still true.
  FocusSet set;
  EXPECT_TRUE(note_window_focus(set, "main", true));
  EXPECT_TRUE(note_window_focus(set, "files-1", true));
  EXPECT_TRUE(note_window_focus(set, "main", false));
  EXPECT_FALSE(note_window_focus(set, "files-1", false));
  EXPECT_TRUE(note_window_focus(set, "a", true));
  EXPECT_TRUE(note_window_focus(set, "not-there", false));
}

TEST_F(WindowEvents, AFullScreenMainWindowKeepsItsChildrenFilled) {
  open("main");
  open("files-1");
  auto main = sim.sim_window("main");
  // Filling needs a full-screen main with a client area: a plain window gets none, full screen
  // brings the count to 1, and it stays there through the later steps.
  sim.send_event("main", {wv::WindowEventKind::Resized});
  EXPECT_EQ(main->state().fill_calls, 0);
  (void)main->set_fullscreen(true);
  sim.send_event("main", {wv::WindowEventKind::Resized});
  EXPECT_EQ(main->state().fill_calls, 1);
  // A client area of nothing leaves the children alone.
  main->set_inner({0, 0});
  sim.send_event("main", {wv::WindowEventKind::Resized});
  EXPECT_EQ(main->state().fill_calls, 1);
  (void)sim.sim_window("files-1")->set_fullscreen(true);
  sim.send_event("files-1", {wv::WindowEventKind::Resized});
  EXPECT_EQ(sim.sim_window("files-1")->state().fill_calls, 0);
  // A failed query ends the handling quietly.
  main->set_inner({100, 100});
  // The size was put back first, so it is the failing query, not an empty client area, that stops
  // the fill.
  main->fail_with("gone");
  sim.send_event("main", {wv::WindowEventKind::Resized});
  main->fail_with(std::nullopt);
  EXPECT_EQ(main->state().fill_calls, 1);
}

}  // namespace
}  // namespace kestrune::app::shell

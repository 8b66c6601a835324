// The session window registry and its window lookups, on the sim shell.

#include <gtest/gtest.h>

#include <limits>

#include "app/session_windows/registry.hpp"
#include "app/shell/window_events.hpp"
#include "app/viewer/launch.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::session_windows {
namespace {

namespace wv = platform::webview;

// The table fixes the accepted form: the prefix "session-", then a decimal number that fits in 64
// bits, with one leading plus allowed. So "session-+5" reads as 5 and 18446744073709551615 still
// reads, while the next number up gives nullopt instead of wrapping to 0.
TEST(SessionLabel, ReadsBackOnlyPlainU64Numbers) {
  struct Case {
    std::string_view label;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"session-0", 0},
      {"session-42", 42},
      {"session-+5", 5},
      {"session-18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"session-18446744073709551616", std::nullopt},
      {"session-", std::nullopt},
      {"session-+", std::nullopt},
      {"session--1", std::nullopt},
      {"session-1a2", std::nullopt},
      {"session- 1", std::nullopt},
      {"terminal-5", std::nullopt},
      {"main", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_id_from_label(c.label), c.id) << c.label;
  // The writer and the reader must agree, since the lookups turn an id into a label and back.
  EXPECT_EQ(session_id_from_label(session_label(9)), 9u);
}

// The registry is process-wide: every test leaves it as it found it.
class SessionRegistry : public ::testing::Test {
 protected:
  // Only these three ids are cleared, so a test that uses another id must add it here. Removing an
  // id that is not there does no harm, and clearing the closing mark keeps a later test from
  // finding a close already under way.
  void TearDown() override {
    for (auto id : {700u, 701u, 702u}) {
      detached_remove(id);
      closing_remove(id);
    }
  }
};

TEST_F(SessionRegistry, LabelAndWindowsFollowTheDetachedEntries) {
  // The later has_session_windows checks cover the whole process, so an entry left by another test
  // would spoil them; this stops the test early in that case.
  ASSERT_FALSE(has_session_windows());
  EXPECT_EQ(window_label_for_session(700), "main");

  ASSERT_TRUE(detached_insert(700, core::json::Value("a")));
  ASSERT_TRUE(detached_insert(701, core::json::Value("b")));
  EXPECT_FALSE(detached_insert(700, core::json::Value("c")));  // the first payload stays
  EXPECT_EQ(window_label_for_session(700), "session-700");
  EXPECT_EQ(window_label_for_session(702), "main");
  EXPECT_EQ(detached_payload(700), core::json::Value("a"));
  EXPECT_TRUE(has_session_windows());

  // Removal hands the payload back, so a second removal has nothing to give and answers nullopt.
  EXPECT_EQ(detached_remove(700), core::json::Value("a"));
  EXPECT_EQ(detached_remove(700), std::nullopt);
  EXPECT_EQ(window_label_for_session(700), "main");
  EXPECT_TRUE(has_session_windows()) << "one session is still detached";
  detached_remove(701);
  EXPECT_FALSE(has_session_windows());
}

TEST_F(SessionRegistry, ForgetWindowTakesOnlyADetachedSessionAndStartsOneCloseTask) {
  std::vector<std::string> captures;
  std::vector<std::pair<std::string, std::uint64_t>> tasks;
  ForgetHooks hooks;
  // Both hooks only record their arguments, so the vectors show how often forget_window called
  // each one and with what.
  hooks.stop_capture_for_window = [&](const std::string& l) { captures.push_back(l); };
  hooks.start_close_task = [&](const std::string& l, std::uint64_t id) { tasks.emplace_back(l, id); };

  EXPECT_FALSE(forget_window("main", hooks));
  EXPECT_FALSE(forget_window("session-x", hooks));
  EXPECT_FALSE(forget_window("session-700", hooks)) << "never detached";
  // A refused request must leave no closing mark, or the next request for 700 would look like a
  // repeat.
  EXPECT_FALSE(is_closing(700));

  ASSERT_TRUE(detached_insert(700, {}));
  EXPECT_TRUE(forget_window("session-700", hooks));
  // The plus sign reads as the same id 700, so this meets the mark set by the call before: it
  // answers true but adds no second capture stop or task.
  EXPECT_TRUE(forget_window("session-+700", hooks)) << "the second request finds the close under way";
  EXPECT_TRUE(is_closing(700));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].first, "session-700");
  EXPECT_EQ(tasks[0].second, 700u);
  EXPECT_EQ(captures, std::vector<std::string>{"session-700"});

  // With no close task to start, the window is left to the shell.
  ASSERT_TRUE(detached_insert(701, {}));
  EXPECT_FALSE(forget_window("session-701", ForgetHooks{}));
  // A mark left behind here would make the next request answer true although no task is closing
  // the window.
  EXPECT_FALSE(is_closing(701));
}

class SessionWindowLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle keeps a plain pointer to sim, which is declared before app and therefore
    // destroyed after it.
    app.shell = &sim;
    wv::Hooks h;
    // Records a close request and keeps the window, as a terminal window's
    // own close handling may.
    h.close_requested = [this](wv::Window& w) {
      requested.push_back(w.label());
      return wv::CloseDecision::Prevent;
    };
    sim.set_hooks(std::move(h));
  }
  std::shared_ptr<platform::sim::SimWindow> open(const std::string& label, bool visible = true) {
    wv::WindowConfig c;
    c.label = label;
    c.visible = visible;
    EXPECT_TRUE(sim.open_window(c));
    return sim.sim_window(label);
  }
  platform::sim::SimShell sim;
  shell::AppHandle app;
  std::vector<std::string> requested;
};

TEST_F(SessionWindowLookups, CloseTerminalAndFilesWindowsSendACloseRequestNotADestroy) {
  auto term = open("terminal-3");
  auto files = open("files-3");
  auto other = open("terminal-4");
  close_terminal_window(app, 3);
  close_files_window(app, 3);
  // The requests are read only after the drain, which lets the work queued on the sim run first.
  sim.drain();
  EXPECT_EQ(requested, (std::vector<std::string>{"terminal-3", "files-3"}));
  EXPECT_FALSE(term->state().destroyed);
  EXPECT_FALSE(files->state().destroyed);
  // An untouched terminal-4 shows that the window is picked by its full id and not by the
  // "terminal-" prefix.
  EXPECT_TRUE(other->state().calls.empty());

  // No window, or a failing one: nothing happens and nothing throws.
  close_terminal_window(app, 99);
  term->fail_with("gone");
  close_terminal_window(app, 3);
  sim.drain();
  // The count is still the two from the first part, so neither the missing 99 nor the failing
  // window added a request.
  EXPECT_EQ(requested.size(), 2u);
}

TEST_F(SessionWindowLookups, LiveWindowAndMainHandleFollowTheOpenWindows) {
  EXPECT_EQ(live_window(app, "main"), nullptr);
  EXPECT_EQ(main_window_hwnd(app), std::nullopt);
  auto main = open("main");
  ASSERT_NE(live_window(app, "main"), nullptr);
  EXPECT_EQ(live_window(app, "main")->label(), "main");
  auto handle = main->native_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(main_window_hwnd(app), *handle);
  // The window is still open but its handle can no longer be read, so nullopt covers this case as
  // well as a missing main window.
  main->fail_with("no handle");
  EXPECT_EQ(main_window_hwnd(app), std::nullopt);
  EXPECT_EQ(live_window(app, "session-1"), nullptr);
}

TEST_F(SessionWindowLookups, TrayClickHidesAVisibleMainAndShowsAHiddenOne) {
  shell::toggle_main_window(app);  // no main window: nothing
  auto main = open("main");
  shell::toggle_main_window(app);
  sim.drain();
  EXPECT_FALSE(main->state().visible);
  shell::toggle_main_window(app);
  sim.drain();
  EXPECT_TRUE(main->state().visible);
  auto calls = main->state().calls;
  // This guard keeps end() - 3 below inside the vector. Only the last three calls are compared,
  // because the list also holds those of the earlier hide.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"show", "unminimize", "set_focus"}));
}

}  // namespace
}  // namespace kestrune::app::session_windows

// Engagement, focus, resume memory and cursor confinement, walked as one
// table of transitions.
#include <gtest/gtest.h>

#include <functional>

#include "app/session_windows/registry.hpp"
#include "app/tests/kbdhook/kbd_fixture.hpp"

namespace kestrune::app::kbdhook::kbd_test {
namespace {

using Engagement = KbdCapture;

// Window of another process; giving it the foreground stands for the user switching to another
// program.
constexpr std::uint64_t kEngageOtherWindow = 0xE0001;
constexpr Rect kEngageMainMonitor{0, 0, 1920, 1080};
// Starts at x = 1920, where the main monitor ends, and has a different size (2560 x 1440), so a
// clip to the wrong monitor cannot compare equal.
constexpr Rect kEngageSecondMonitor{1920, 0, 4480, 1440};

// Each step starts from the state the earlier ones left, so the steps cannot be reordered or
// removed on their own. After each one the flag, the new events and the clip are compared.
TEST_F(Engagement, TransitionTable) {
  desk.add_window(kEngageOtherWindow, {.process = 777, .client = {0, 0, 50, 50}, .monitor = kEngageMainMonitor});
  struct Step {
    const char* name;
    std::function<void()> act;
    bool engaged_after;
    // Only the events this step adds, not the whole list so far.
    std::vector<std::string> new_events;
    // Empty means the cursor is free.
    std::optional<Rect> clip;
  };
  auto h = app.handle();
  const std::vector<Step> steps = {
      {"engage before any capture: no sink", [&] { engage(h); }, false, {}, std::nullopt},
      {"start for a new session", [&] { start(false, 1); }, false, {}, std::nullopt},
      {"a click into the video (the status reader's engage)",
       [&] {
         // The viewer program's status line "ov engage" ends in this call.
         engage(h);
       },
       true, {"kbd-engaged"}, kEngageMainMonitor},
      {"a second click: nothing more", [&] { engage(h); }, true, {}, kEngageMainMonitor},
      {"focus moves to our own video window",
       [&] {
         // The foreground window is set before the focus call because it decides the outcome. This
         // step and the next make the same call with false, and only the window in front differs.
         desk.set_foreground(main_handle);
         on_app_focus_changed(false);
         EXPECT_TRUE(app_focused.load());
       },
       true, {}, kEngageMainMonitor},
      {"focus leaves for another program",
       [&] {
         desk.set_foreground(kEngageOtherWindow);
         on_app_focus_changed(false);
         EXPECT_FALSE(app_focused.load());
       },
       false, {"kbd-released"}, std::nullopt},
      {"focus back, click again",
       [&] {
         on_app_focus_changed(true);
         engage(h);
       },
       true, {"kbd-engaged"}, kEngageMainMonitor},
      {"stop while engaged", [&] { stop_capture(); }, false, {}, std::nullopt},
      {"restart for the same session comes back engaged", [&] { start(false, 1); }, true, {"kbd-engaged"},
       kEngageMainMonitor},
      {"stop, start for another session: released",
       [&] {
         // Session 1 was engaged when stopped, but that memory belongs to its session, so a start
         // for session 2 comes up released.
         stop_capture();
         start(false, 2);
       },
       false, {}, std::nullopt},
      {"stop released, start the same session again: still released",
       [&] {
         // The same session this time, but it was released when stopped, so there is nothing to
         // resume.
         stop_capture();
         start(false, 2);
       },
       false, {}, std::nullopt},
      {"the session ended: its queue is closed, engage refused",
       [&] {
         // Dropping the receiver closes the queue from the host's side while the capture still
         // holds the sink, so engaging has nowhere to send keys.
         receiver = {};
         engage(h);
       },
       false, {}, std::nullopt},
      {"started for an auto-connect target: engaged at start",
       [&] {
         stop_capture();
         new_session();
         // Set before the start, which engages by itself when it finds the flag; no engage call
         // follows in this step.
         auto_engage.store(true);
         start(false, 3);
       },
       true, {"kbd-engaged"}, kEngageMainMonitor},
      {"auto-connect: focus loss keeps engagement",
       [&] {
         // The same focus loss as in the earlier step that released; the auto-engage flag alone
         // makes the difference.
         desk.set_foreground(kEngageOtherWindow);
         on_app_focus_changed(false);
       },
       true, {}, kEngageMainMonitor},
      {"auto-connect: every start engages, even for another session",
       [&] {
         stop_capture();
         start(false, 4);
       },
       true, {"kbd-engaged"}, kEngageMainMonitor},
  };
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(engaged.load(), s.engaged_after);
    auto all = events();
    // Skips the events earlier steps accounted for. After the first click seen is 1, so when focus
    // leaves, the list holds two names and only kbd-released is compared.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    EXPECT_EQ(fresh, s.new_events);
    seen = all.size();
    EXPECT_EQ(desk.clipped(), s.clip);
    // The capture's own record of the clip must match what the desktop really has, also when both
    // are empty.
    EXPECT_EQ(clip_record(), s.clip);
  }
  // Two clicks, one resumed session and two auto-connect starts. The only RELEASED line comes from
  // the focus loss: a stop while engaged logs none.
  EXPECT_EQ(logs.count(core::log::Level::Info, kTarget, "kbd capture ENGAGED"), 5u);
  EXPECT_EQ(logs.count(core::log::Level::Info, kTarget, "kbd capture RELEASED"), 1u);
  EXPECT_TRUE(logs.contains(core::log::Level::Debug, kTarget,
                            "focus moved within our own window tree — keeping engagement"));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kTarget, "app focus changed", {{"focused", "false"}}));
}

TEST_F(Engagement, SessionInAWindowOnTheSecondMonitorClipsToThatWholeMonitor) {
  constexpr std::uint64_t session = 5;
  auto opened = app.sim.open_window(platform::webview::WindowConfig{.label = "session-5"});
  ASSERT_TRUE(opened.ok());
  const auto handle = *(*opened)->native_handle();
  desk.add_window(handle, {.client = {2000, 100, 3000, 900}, .monitor = kEngageSecondMonitor});
  // Registers the session as living in its own window; without this entry the main window would be
  // used.
  ASSERT_TRUE(session_windows::detached_insert(session, core::json::Value()));
  start(true, session);
  engage(app.handle());
  // The clip covers the whole monitor, while positions are taken from the client area: (2500 -
  // 2000) / 1000 and (500 - 100) / 800 are both 0.5.
  EXPECT_EQ(desk.clipped(), kEngageSecondMonitor);
  // Pointer positions are measured against that window.
  EXPECT_EQ(mouse(hooks::kWmMouseMove, 2500, 500), hooks::Verdict::Consume);
  EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{wire::PointerMotion{0.5, 0.5}}));
  session_windows::detached_remove(session);
  // Back in the main window: its monitor.
  stop_capture();
  // No engage call is needed: the session was engaged when stopped, so this start resumes it and
  // clips anew, now by the main window.
  start(true, session);
  EXPECT_EQ(desk.clipped(), kEngageMainMonitor);
}

TEST_F(Engagement, NoWindowForTheSessionEngagesWithoutAClip) {
  // With no window there is no monitor to confine the cursor to. Engagement must not depend on
  // that, so it succeeds and leaves the cursor free.
  app.sim.forget("main");
  start();
  engage(app.handle());
  EXPECT_TRUE(engaged.load());
  EXPECT_FALSE(desk.clipped());
}

}  // namespace
}  // namespace kestrune::app::kbdhook::kbd_test

// Key handling, hotkeys, the hook procedures and the hook thread over the
// simulated hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/tests/kbdhook/kbd_fixture.hpp"

namespace kestrune::app::kbdhook::kbd_test {
namespace {

using CaptureKeys = KbdCapture;
using CaptureMouse = KbdCapture;
using CaptureThreads = KbdCapture;

// Takes the key code the host receives, not the virtual key the hooks report: A is 65 at the hook
// and 30 here.
wire::InputEvent cap_key(std::uint32_t code, bool down) { return wire::Key{code, down}; }

// Feeds Ctrl, Shift and F12 while released. Only the F12 press is taken; both modifiers and the
// F12 release go on to the desktop, and nothing enters the input queue.
TEST_F(CaptureKeys, FullScreenHotkeyWhileReleasedWithOurWindowFocused) {
  start();
  ASSERT_FALSE(engaged.load());
  EXPECT_EQ(key(kVkLCtrl, true), hooks::Verdict::Pass);
  EXPECT_EQ(key(kVkLShift, true), hooks::Verdict::Pass);
  EXPECT_EQ(key(kVkF12, true), hooks::Verdict::Consume);
  EXPECT_EQ(key(kVkF12, false), hooks::Verdict::Pass);
  EXPECT_TRUE(events() == std::vector<std::string>{"fullscreen-toggle"});
  // Another program has the focus: the hotkey is not ours to take.
  app_focused.store(false);
  // Ctrl and Shift were never released above, so the focus is the only thing that differs from the
  // F12 press that was consumed.
  EXPECT_EQ(key(kVkF12, true), hooks::Verdict::Pass);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(drain().empty());
}

// Ctrl+Shift+Q ends engagement but, unlike the release hotkey, leaves the cursor clipped and
// reports kbd-leave in place of kbd-released.
TEST_F(CaptureKeys, HeldLeaveHotkeyFiresOnceAndKeepsTheClip) {
  start();
  engage(app.handle());
  ASSERT_TRUE(desk.clipped());
  ASSERT_TRUE(consumed(kVkLCtrl, true));
  ASSERT_TRUE(consumed(kVkLShift, true));
  EXPECT_TRUE(consumed(kVkQ, true));
  // The repeats of the held Q must stay off the desktop as well, and must not add a second
  // kbd-leave to the list checked below.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(consumed(kVkQ, true)) << "repeat " << i;
  EXPECT_EQ(key(kVkQ, false), hooks::Verdict::Pass);
  EXPECT_FALSE(engaged.load());
  EXPECT_TRUE((events() == std::vector<std::string>{"kbd-engaged", "kbd-leave"}));
  EXPECT_TRUE(desk.clipped());
  // The host got both modifiers back up; the Q press was never sent.
  auto got = drain();
  // Two modifier presses and two releases. The order of the releases is left open, so only the
  // first two entries are compared by position.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], cap_key(29, true));
  EXPECT_EQ(got[1], cap_key(42, true));
  for (const auto& e : got) EXPECT_NE(e, cap_key(16, true));
}

// Ctrl+Alt+Z has nothing to release here, so it must stay an ordinary key combination, with or
// without our focus.
TEST_F(CaptureKeys, ReleaseHotkeyWhileNotEngagedReachesTheDesktop) {
  start();
  // Each round lets go of all three keys, so the second one starts with no modifier held. Two
  // rounds of six events make the 12 desktop keys counted at the end.
  for (bool focused : {true, false}) {
    app_focused.store(focused);
    EXPECT_EQ(key(kVkLCtrl, true), hooks::Verdict::Pass);
    EXPECT_EQ(key(kVkLAlt, true), hooks::Verdict::Pass);
    EXPECT_EQ(key(kVkZ, true), hooks::Verdict::Pass);
    EXPECT_EQ(key(kVkZ, false), hooks::Verdict::Pass);
    EXPECT_EQ(key(kVkLAlt, false), hooks::Verdict::Pass);
    EXPECT_EQ(key(kVkLCtrl, false), hooks::Verdict::Pass);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(hooks_sim.desktop_keys().size(), 12u);
}

// The Z press is consumed, ends engagement and frees the cursor. The modifiers the host saw go
// down are sent up again by the release itself, since no key-up is fed here.
TEST_F(CaptureKeys, ReleaseHotkeyWhileEngagedReleasesAndUnclips) {
  start();
  engage(app.handle());
  ASSERT_TRUE(consumed(kVkLCtrl, true));
  ASSERT_TRUE(consumed(kVkLAlt, true));
  EXPECT_TRUE(consumed(kVkZ, true));
  EXPECT_FALSE(engaged.load());
  EXPECT_FALSE(desk.clipped());
  EXPECT_TRUE((events() == std::vector<std::string>{"kbd-engaged", "kbd-released"}));
  auto got = drain();
  EXPECT_EQ(got.size(), 4u);  // Ctrl and Alt, down then up; never Z
}

TEST_F(CaptureKeys, RightCtrlTriplePress) {
  struct Case {
    const char* name;
    // Time between neighbouring presses. The first and third press are two gaps apart: 2 x 450 =
    // 900 ms releases, 2 x 600 = 1200 ms does not.
    int gap_ms;
    bool releases;
  };
  const Case cases[] = {{"within 0.9 s", 450, true}, {"over 1.2 s", 600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run in one test body, so the capture state, the recorded events and the queue are
    // renewed by hand. Otherwise the second case would start from what the first left behind.
    ASSERT_TRUE(reset_for_tests());
    app.clear();
    new_session();
    start();
    engage(app.handle());
    for (int press = 0; press < 3; ++press) {
      // The manual clock moves only when told to, so the gaps are exact and the test does not
      // sleep.
      if (press > 0) clock.advance(std::chrono::milliseconds(c.gap_ms));
      EXPECT_TRUE(consumed(kVkRCtrl, true));
      // The third press of the releasing case ends engagement, and its key-up is then not fed. The
      // last release in the queue therefore comes from the capture, not from the keyboard.
      if (engaged.load()) {
        EXPECT_TRUE(consumed(kVkRCtrl, false));
      }
    }
    EXPECT_EQ(engaged.load(), !c.releases);
    auto got = drain();
    if (c.releases) {
      // Two presses forwarded, then the Right Ctrl release for the third that was not.
      EXPECT_TRUE((got == std::vector<wire::InputEvent>{cap_key(97, true), cap_key(97, false), cap_key(97, true),
                                                         cap_key(97, false), cap_key(97, false)}));
      EXPECT_EQ(events().back(), "kbd-released");
      EXPECT_FALSE(desk.clipped());
    } else {
      // Three presses and three releases, all forwarded, because the presses were too far apart to
      // count as one gesture.
      EXPECT_EQ(got.size(), 6u);
      EXPECT_EQ(events().back(), "kbd-engaged");
    }
  }
}

// Eight downs without an up span 7 x 30 = 210 ms, well inside the 900 ms in which three separate
// presses release. Only the missing key-ups keep them from counting.
TEST_F(CaptureKeys, HeldRightCtrlRepeatsNeverCountAsPresses) {
  start();
  engage(app.handle());
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(consumed(kVkRCtrl, true));
    clock.advance(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(engaged.load());
  EXPECT_EQ(drain().size(), 8u);  // every repeat forwarded as it came
}

// Even while engaged, a key with no code for the host must stay usable on the desktop. Both its
// press and its release pass, and nothing is queued.
TEST_F(CaptureKeys, KeysTheTableLeavesOutAreNeverConsumed) {
  start();
  engage(app.handle());
  // Print Screen, Pause, mute, play/pause, F13, browser back, a virtual key above 255.
  for (std::uint32_t vk : {0x2Cu, 0x13u, 0xADu, 0xB3u, 0x7Cu, 0xA6u, 0x1FFu}) {
    EXPECT_EQ(key(vk, true), hooks::Verdict::Pass) << vk;
    EXPECT_EQ(key(vk, false), hooks::Verdict::Pass) << vk;
  }
  EXPECT_TRUE(drain().empty());
}

TEST_F(CaptureKeys, VirtualKeysBecomeKeyCodesThroughTheHook) {
  start();
  engage(app.handle());
  struct Row {
    std::uint32_t vk;
    std::uint32_t code;
  };
  // Return (main and keypad alike), the sideless modifiers as the left ones.
  for (const auto& r : {Row{13, 28}, Row{16, 42}, Row{17, 29}, Row{18, 56}, Row{'A', 30}}) {
    EXPECT_TRUE(consumed(r.vk, true));
    EXPECT_TRUE(consumed(r.vk, false));
    // The queue is emptied for each row, so a missing or extra event fails under its own virtual
    // key instead of shifting the rows after it.
    EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{cap_key(r.code, true), cap_key(r.code, false)})) << r.vk;
  }
  // A system key message (Alt held) is a press; any up message is a release.
  EXPECT_EQ(hooks_sim.key({.message = hooks::kWmSysKeyDown, .vk = 'A'}), hooks::Verdict::Consume);
  EXPECT_EQ(hooks_sim.key({.message = hooks::kWmSysKeyUp, .vk = 'A', .flags = hooks::kKeyUp}), hooks::Verdict::Consume);
  EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{cap_key(30, true), cap_key(30, false)}));
}

// Mouse capture is on and the session is engaged, so the injected flag alone makes these events
// pass. They must not end engagement either.
TEST_F(CaptureKeys, InjectedEventsAreNeverCaptured) {
  start(true);
  engage(app.handle());
  EXPECT_EQ(key(kVkA, true, hooks::kKeyInjected), hooks::Verdict::Pass);
  EXPECT_EQ(mouse(hooks::kWmLeftDown, 500, 300, 0, hooks::kMouseInjected), hooks::Verdict::Pass);
  EXPECT_EQ(mouse(hooks::kWmMouseMove, 500, 300, 0, hooks::kMouseInjected), hooks::Verdict::Pass);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(engaged.load());
}

TEST_F(CaptureKeys, StoppedCapturePassesEverythingAndReleasesWhatWasHeld) {
  start();
  engage(app.handle());
  ASSERT_TRUE(consumed(kVkA, true));
  stop_capture();
  EXPECT_FALSE(engaged.load());
  // Only the press came from the keyboard. The stop adds the release, so the host is not left with
  // A down.
  EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{cap_key(30, true), cap_key(30, false)}));
  // The physical release comes after the stop and goes to the desktop; the host already has its
  // own.
  EXPECT_EQ(key(kVkA, false), hooks::Verdict::Pass);
}

TEST_F(CaptureMouse, MovesAreFractionsOfTheSessionWindowClampedToIt) {
  start(true);
  engage(app.handle());  // the session's window: client area 100..1100 x 100..600
  struct Row {
    int x, y;
    double fx, fy;
  };
  // The client area is 1000 x 500 with its corner at 100,100. For 350,725 that gives (350 - 100) /
  // 1000 = 0.25 and (725 - 100) / 500 = 1.25, which is clamped to 1.
  const Row rows[] = {{100, 100, 0, 0}, {600, 350, 0.5, 0.5}, {1100, 600, 1, 1}, {0, 50, 0, 0}, {5000, 9000, 1, 1},
                      {350, 725, 0.25, 1}};
  for (const auto& r : rows) {
    EXPECT_EQ(mouse(hooks::kWmMouseMove, r.x, r.y), hooks::Verdict::Consume);
    EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{wire::PointerMotion{r.fx, r.fy}})) << r.x << "," << r.y;
  }
  // A window without a client area: nothing forwarded.
  desk.add_window(main_handle, {.client = {100, 100, 100, 600}, .monitor = {0, 0, 1920, 1080}});
  // The width is now 100 - 100 = 0, so no fraction can be formed. The move is dropped for the host
  // yet still kept from the desktop.
  EXPECT_EQ(mouse(hooks::kWmMouseMove, 300, 300), hooks::Verdict::Consume);
  EXPECT_TRUE(drain().empty());
}

// The wheel delta sits in the upper 16 bits of the data as a signed value: 120 is one notch away,
// and 0xFF88 is -120. The sign is turned round on the way to the host, so 120 is sent as -120.
TEST_F(CaptureMouse, ButtonsAndWheel) {
  start(true);
  engage(app.handle());
  struct Row {
    std::uint32_t message;
    std::uint32_t data;
    // Empty where the host gets nothing. Such an event is still consumed, so a zero wheel delta,
    // the horizontal wheel and extra buttons do not act on the desktop while engaged.
    std::optional<wire::InputEvent> sent;
  };
  const Row rows[] = {
      {hooks::kWmLeftDown, 0, wire::PointerButton{0, true}},   {hooks::kWmLeftUp, 0, wire::PointerButton{0, false}},
      {hooks::kWmRightDown, 0, wire::PointerButton{1, true}},  {hooks::kWmRightUp, 0, wire::PointerButton{1, false}},
      {hooks::kWmMiddleDown, 0, wire::PointerButton{2, true}}, {hooks::kWmMiddleUp, 0, wire::PointerButton{2, false}},
      // One notch away from the user, one towards.
      {hooks::kWmMouseWheel, 120u << 16, wire::Scroll{0, -120, 0, 0}},
      {hooks::kWmMouseWheel, 0xFF88u << 16, wire::Scroll{0, 120, 0, 0}},
      {hooks::kWmMouseWheel, 0, std::nullopt},
      {hooks::kWmMouseHWheel, 120u << 16, std::nullopt},
      {0x020B, 0, std::nullopt},  // an extra button
  };
  for (const auto& r : rows) {
    EXPECT_EQ(mouse(r.message, 500, 300, r.data), hooks::Verdict::Consume) << r.message;
    auto got = drain();
    if (r.sent) {
      EXPECT_TRUE(got == std::vector<wire::InputEvent>{*r.sent}) << r.message;
    } else {
      EXPECT_TRUE(got.empty()) << r.message;
    }
  }
}

// Covers the two conditions one at a time: first engaged without mouse capture, then mouse capture
// without engagement.
TEST_F(CaptureMouse, MousePassesWhenNotEngagedOrNotCaptured) {
  start(false);
  engage(app.handle());
  EXPECT_EQ(mouse(hooks::kWmLeftDown, 500, 300), hooks::Verdict::Pass);
  stop_capture();
  // The other session number matters: restarting the session that was stopped while engaged would
  // come back engaged.
  start(true, 2);
  EXPECT_FALSE(engaged.load());
  EXPECT_EQ(mouse(hooks::kWmLeftDown, 500, 300), hooks::Verdict::Pass);
  EXPECT_TRUE(drain().empty());
}

TEST_F(CaptureMouse, EveryCapturedEventPutsALostClipBack) {
  start(true);
  engage(app.handle());
  // Read after engaging, because engaging clips too; the difference below is then the one call
  // made by the mouse move.
  const int before = desk.clip_calls();
  desk.unclip();  // another program freed the cursor
  EXPECT_EQ(mouse(hooks::kWmMouseMove, 300, 300), hooks::Verdict::Consume);
  EXPECT_EQ(desk.clipped(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(desk.clip_calls(), before + 1);
}

// The choice of mechanism outlives stops and changes of session, so three rounds with sessions 10,
// 11 and 12 leave a single warning.
TEST_F(CaptureThreads, FallbackIsDecidedOnceAndWarnedOnce) {
  for (int i = 0; i < 3; ++i) {
    start(false, 10 + i);
    stop_capture();
  }
  EXPECT_EQ(capture_mechanism(), CaptureMechanism::LowLevelHooks);
  EXPECT_EQ(logs.count(core::log::Level::Warn, kTarget,
                       "kbd capture mechanism: WH_KEYBOARD_LL fallback (interception.dll not loaded)"),
            1u);
}

// The two hooks fail independently: losing the mouse hook costs mouse capture only, so the click
// passes although the session is engaged.
TEST_F(CaptureThreads, FailedMouseHookWarnsAndKeysAreStillCaptured) {
  hooks_sim.fail_mouse("no mouse here");
  start(true);
  engage(app.handle());
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, kTarget,
                            "WH_MOUSE_LL hook install failed — mouse capture unavailable (keyboard still active)"));
  EXPECT_TRUE(consumed(kVkA, true));
  EXPECT_EQ(mouse(hooks::kWmLeftDown, 500, 300), hooks::Verdict::Pass);
  EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{cap_key(30, true)}));
}

TEST_F(CaptureThreads, FailedKeyboardHookEndsTheThreadAndTheNextStartTriesAgain) {
  hooks_sim.fail_keyboard("no keyboard here");
  // Called directly because start() waits for a pumping thread, and a thread whose keyboard hook
  // failed does not get that far.
  start_capture(app.handle(), sink, false, 1);
  for (int i = 0; i < 2500 && hook_thread_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(hook_thread_running.load());
  EXPECT_EQ(key(kVkA, true), hooks::Verdict::Pass);
  hooks_sim.fail_keyboard(std::nullopt);
  start(false, 2);
  // One thread for the failed attempt and one for the start that serves.
  EXPECT_EQ(hooks_sim.threads_opened(), 2);
  engage(app.handle());
  EXPECT_TRUE(consumed(kVkA, true));
}

TEST_F(CaptureThreads, StopAndStartBeforeTheThreadRecordedItsIdReuseTheThread) {
  // Holding the installs keeps the thread from recording its id, so the stop below has no thread
  // to post a quit to.
  hooks_sim.hold_installs(true);
  start_capture(app.handle(), sink, false, 1);
  stop_capture();
  // Keeps the first session's sink alive after new_session() replaces the fixture's pointer to it.
  auto first = sink;
  new_session();
  start_capture(app.handle(), sink, false, 2);
  EXPECT_TRUE(hook_thread_running.load());
  hooks_sim.hold_installs(false);
  ASSERT_TRUE(hooks_sim.wait_pumping());
  EXPECT_EQ(hooks_sim.quits_posted(), 0);
  EXPECT_EQ(hooks_sim.threads_opened(), 1);
  engage(app.handle());
  EXPECT_TRUE(consumed(kVkA, true));
  // The drain reads the second session's queue, so the reused thread must be serving the new sink
  // and not the one it was started with.
  EXPECT_TRUE((drain() == std::vector<wire::InputEvent>{cap_key(30, true)}));
}

TEST_F(CaptureThreads, StopEndsTheHookThreadAndClearsItsId) {
  start();
  const auto id = recorded_thread();
  ASSERT_NE(id, 0u);
  stop_capture();
  EXPECT_EQ(hooks_sim.quits_posted(), 1);
  EXPECT_FALSE(hook_thread_running.load());
  // The running flag is already false when the stop returns, while the id may be cleared a little
  // later; hence the wait, bounded at 2500 x 2 ms = 5 s.
  for (int i = 0; i < 2500 && recorded_thread() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(recorded_thread(), 0u);
  EXPECT_FALSE(hooks_sim.pumping());
}

// A plain TEST without the fixture, so the simulated hooks are not put in place and the platform's
// own ones are opened.
TEST(CaptureLinuxHooks, KeyboardHookFailsWithoutAnXServer) {
  const char* old = std::getenv("DISPLAY");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable. The value, or its absence, is restored at the end for later tests in
  // this process.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DISPLAY", ":59998", 1);
  auto thread = platform::hooks::os_hooks().open_thread();
  auto installed = thread->install_keyboard([](const hooks::KeyboardRecord&) { return hooks::Verdict::Pass; });
  EXPECT_FALSE(installed.ok());
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace kestrune::app::kbdhook::kbd_test

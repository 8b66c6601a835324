// The capture on a real X server: the X11 hook thread with XTest input
// counted as physical, the desktop's own window tree, a real runtime queue
// as the session's input, and the events emitted to the pages recorded.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/play/play_session.hpp"
#include "app/tests/viewer/sim_app.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "platform/input_hooks.hpp"
#include "platform/sim/kbd_driver.hpp"

namespace kestrune::app::kbdhook {
namespace {

using namespace std::chrono_literals;
namespace wire = core::service::wire;
namespace hooks = platform::hooks;
using Seen = kestrune::testing::InputEventSeen::Type;

// Runs the capture against a virtual X server and compares both ends: what the session's queue
// receives and what the focused window still sees. SetUp starts the server and puts the X11 hooks
// in place as the process-wide ones; a test then calls start(), and engage_here() if it wants keys
// to go to the host, before it sends input. Capture works on a thread of its own, so the helpers
// poll with limits or wait for quiet. The numbers here are X keycodes, which are the kernel's
// codes plus 8: A is 38 here and arrives in the queue as 30.
constexpr unsigned kX11CapCtrl = 37, kX11CapShift = 50, kX11CapAlt = 64, kX11CapQ = 24, kX11CapF12 = 96,
                   kX11CapA = 38, kX11CapZ = 52, kX11CapNumLock = 77, kX11CapPrint = 107;

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kestrune::testing::Xvfb::start({.width = 1920, .height = 1080});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    // Copied into a string before the variable is overwritten, since the pointer from getenv may
    // not outlive that.
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    x11_hooks_ = hooks::make_x11_hooks({.xtest_counts_as_physical = true});
    {
      // A trial hook in its own block: it is gone again before the real capture starts, and a
      // server that refuses it skips the test instead of failing it.
      auto probe = x11_hooks_->open_thread();
      auto installed = probe->install_keyboard([](const hooks::KeyboardRecord&) { return hooks::Verdict::Pass; });
      if (!installed) GTEST_SKIP() << installed.error();
    }
    client_ = kestrune::testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(client_ && client_->open_input_window());
    window_ = client_->input_window();
    // The test window stands for the application's window: it carries our pid.
    client_->set_window_pid(window_, static_cast<long>(::getpid()));
    hooks::set_os_hooks(x11_hooks_.get());
    platform::sim::SimFilterDriver::instance().reset(platform::sim::SimFilterDriver::Mode::Absent);
    platform::kbd_driver::set_loader(&platform::sim::SimFilterDriver::instance());
    ASSERT_TRUE(reset_for_tests());
    ASSERT_TRUE(app_.sim.open_window(platform::webview::WindowConfig{.label = "main"}).ok());
    set_app_toplevels({window_});
    // The fixture keeps the receiving end and so stands in for the play session that would read
    // the input.
    auto [tx, rx] = core::runtime::make_channel<wire::InputEvent>(play::kInputQueueCapacity);
    receiver_ = std::move(rx);
    sink_ = play::create_input_sink(std::move(tx));
  }
  void TearDown() override {
    // TearDown also runs after a skip. Without a server nothing global was changed yet, and there
    // is nothing to undo.
    if (!x11_hooks_) return;
    // Goes first, while the hooks and the server still exist for the capture to shut down on.
    EXPECT_TRUE(reset_for_tests());
    set_app_toplevels({});
    platform::kbd_driver::set_loader(nullptr);
    // The global is a plain pointer to x11_hooks_, which is destroyed with the fixture, so it has
    // to be cleared before that.
    hooks::set_os_hooks(nullptr);
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  // Starts capture and waits until the hook thread has applied its grabs.
  void start(bool mouse) {
    start_capture(app_.handle(), sink_, mouse, 1);
    // Waits up to about a second (500 times 2 ms) for the hook thread to report its id. The lock
    // is let go before each sleep so that the thread can store it.
    for (int i = 0; i < 500; ++i) {
      {
        std::scoped_lock hold(capture_lock());
        if (capture_state().hook_thread_id != 0) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    settle();
  }
  // One round of the hook thread applying a changed plan.
  void settle() {
    std::this_thread::sleep_for(300ms);
    client_->sync();
  }
  // The engaged grab on the test window (the sim's window is not an X window).
  void engage_here() {
    // The order matters: engage() comes first, then the recorded window is replaced under the
    // lock, and only then are the grabs refreshed, so that they land on the real X window.
    engage(app_.handle());
    {
      std::scoped_lock hold(capture_lock());
      capture_state().window = window_;
    }
    hooks::refresh_grabs();
    settle();
  }

  void tap(const std::vector<unsigned>& chord) {
    // Releases run backwards, so the modifiers surround the last key: for Ctrl, Shift, F12 the F12
    // goes up while both are still down.
    for (auto k : chord) client_->fake_key(k, true);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) client_->fake_key(*it, false);
    client_->sync();
  }
  // The test window's events of one keycode, until quiet.
  std::vector<Seen> at_window(unsigned keycode) {
    std::vector<Seen> out;
    // Ends after 300 ms without an event. Events of other keycodes are taken out and dropped, so
    // they cannot be asked for afterwards.
    while (auto e = client_->next_input_event(300ms)) {
      if (e->keycode == keycode) out.push_back(e->type);
    }
    return out;
  }
  std::vector<wire::InputEvent> queued(std::size_t want) {
    std::vector<wire::InputEvent> out;
    // With want 0 this watches for 300 ms to show that nothing comes; otherwise it waits up to 3 s
    // for that many events.
    const auto until = std::chrono::steady_clock::now() + (want == 0 ? 300ms : 3s);
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = receiver_.try_receive()) out.push_back(std::move(*e));
      if (want != 0 && out.size() >= want) break;
      std::this_thread::sleep_for(5ms);
    }
    // A last short wait lets surplus events arrive, so a caller that compares the whole list
    // notices one too many.
    std::this_thread::sleep_for(50ms);
    while (auto e = receiver_.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  bool emitted(const std::string& name, std::chrono::milliseconds limit = 3000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      // Looks through everything recorded since the test began, so a name emitted earlier counts
      // as well.
      for (auto& [n, payload] : app_.events()) {
        if (n == name) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // Members are destroyed in reverse order: the client and the hooks are gone before the server
  // they talk to.
  std::unique_ptr<kestrune::testing::Xvfb> server_;
  std::optional<std::string> old_display_;
  std::unique_ptr<hooks::HookSystem> x11_hooks_;
  std::unique_ptr<kestrune::testing::XClient> client_;
  unsigned long window_ = 0;
  app::testing::SimApp app_{{"kbd-released", "kbd-engaged", "kbd-leave", "fullscreen-toggle"}};
  core::runtime::Receiver<wire::InputEvent> receiver_;
  std::shared_ptr<play::InputSink> sink_;
  core::log::CaptureSink logs_;
};

TEST_F(X11Capture, ReleasedTheHotkeysActOnOurFocusedWindow) {
  start(false);
  tap({kX11CapCtrl, kX11CapShift, kX11CapF12});
  EXPECT_TRUE(emitted("fullscreen-toggle"));
  // The hotkey takes the press; the release still reaches the window.
  EXPECT_EQ(at_window(kX11CapF12), std::vector<Seen>{Seen::KeyUp});
  // Num Lock on does not stop the leave hotkey.
  tap({kX11CapNumLock});
  // X counts Num Lock as a modifier and a key grab matches modifiers exactly, so the hotkey has to
  // work with that bit set too. The tap after it switches the lock off again.
  tap({kX11CapCtrl, kX11CapShift, kX11CapQ});
  tap({kX11CapNumLock});
  EXPECT_TRUE(emitted("kbd-leave"));
  EXPECT_EQ(queued(0), std::vector<wire::InputEvent>{});
}

TEST_F(X11Capture, ReleasedAnotherProgramsWindowKeepsItsHotkeys) {
  start(false);
  auto other = kestrune::testing::XClient::connect(server_->display_name());
  ASSERT_TRUE(other && other->open_input_window());
  // XTest input belongs to the server, not to the sending client, so it goes to the other
  // program's window, which now has the focus.
  tap({kX11CapCtrl, kX11CapShift, kX11CapF12});
  std::vector<Seen> got;
  while (auto e = other->next_input_event(300ms)) {
    if (e->keycode == kX11CapF12) got.push_back(e->type);
  }
  EXPECT_EQ(got, (std::vector<Seen>{Seen::KeyDown, Seen::KeyUp}));
  // A short limit is enough for something that must not happen; the loop above has already waited
  // for quiet.
  EXPECT_FALSE(emitted("fullscreen-toggle", 300ms));
}

TEST_F(X11Capture, EngagedKeysGoToTheHostAndTheReleaseHotkeyGivesThemBack) {
  start(false);
  engage_here();
  tap({kX11CapA});
  EXPECT_EQ(queued(2), (std::vector<wire::InputEvent>{wire::Key{30, true}, wire::Key{30, false}}));
  EXPECT_EQ(at_window(kX11CapA), std::vector<Seen>{});
  // Print has no virtual key: never captured.
  tap({kX11CapPrint});
  EXPECT_EQ(at_window(kX11CapPrint), (std::vector<Seen>{Seen::KeyDown, Seen::KeyUp}));
  EXPECT_EQ(queued(0), std::vector<wire::InputEvent>{});

  tap({kX11CapCtrl, kX11CapAlt, kX11CapZ});
  EXPECT_TRUE(emitted("kbd-released"));
  EXPECT_FALSE(engaged.load());
  (void)queued(0);
  // The hook thread must drop its engaged grab before the next tap, or A would still be taken from
  // the window.
  settle();
  tap({kX11CapA});
  EXPECT_EQ(at_window(kX11CapA), (std::vector<Seen>{Seen::KeyDown, Seen::KeyUp}));
  EXPECT_EQ(queued(0), std::vector<wire::InputEvent>{});
}

TEST_F(X11Capture, EngagedWithTheMouseButtonsWheelAndMovesGoToTheHost) {
  start(true);
  engage_here();
  // The middle of the 1920 by 1080 screen, so both coordinates should come out as 0.5.
  client_->fake_motion(960, 540);
  for (unsigned b : {3u, 4u, 8u}) {
    client_->fake_button(b, true);
    client_->fake_button(b, false);
  }
  client_->sync();
  // One move, a press and a release of the right button, and one wheel step. X reports a wheel
  // step as a click of button 4, and its release must not add a second step.
  auto got = queued(4);
  std::vector<wire::InputEvent> others;
  bool centre = false;
  for (const auto& e : got) {
    if (const auto* m = std::get_if<wire::PointerMotion>(&e)) {
      // Allows one pixel of rounding on each axis: 1/1920 across and 1/1080 down.
      centre = centre || (std::abs(m->x - 0.5) <= 1.0 / 1920 && std::abs(m->y - 0.5) <= 1.0 / 1080);
    } else {
      others.push_back(e);
    }
  }
  EXPECT_TRUE(centre);
  EXPECT_EQ(others, (std::vector<wire::InputEvent>{wire::PointerButton{1, true}, wire::PointerButton{1, false},
                                                   wire::Scroll{0, -120, 0, 0}}));
  EXPECT_EQ(client_->next_input_event(300ms), std::nullopt);
}

TEST_F(X11Capture, FocusWithinOurWindowsKeepsEngagementAndLeavingReleasesIt) {
  start(false);
  engage_here();
  const unsigned long child = client_->create_child_window(window_, 100, 100);
  ASSERT_NE(child, 0u);
  client_->set_focus(child);
  // The same call gives two results in this test. Here the focus sits in a child of our window, so
  // the report of lost focus does not release; below, the focus is in a foreign window and it
  // does.
  on_app_focus_changed(false);
  EXPECT_TRUE(engaged.load());

  client_->set_focus(window_);
  client_->fake_key(kX11CapA, true);  // held when the focus leaves
  client_->sync();
  // Takes the press out of the queue, so that the later check sees the release alone.
  EXPECT_EQ(queued(1), (std::vector<wire::InputEvent>{wire::Key{30, true}}));
  auto foreign = kestrune::testing::XClient::connect(server_->display_name());
  ASSERT_TRUE(foreign && foreign->open_input_window());
  on_app_focus_changed(false);
  EXPECT_FALSE(engaged.load());
  EXPECT_TRUE(logs_.contains(core::log::Level::Info, kTarget, "kbd capture RELEASED"));
  // The host gets its release although the key is still physically down.
  EXPECT_EQ(queued(1), (std::vector<wire::InputEvent>{wire::Key{30, false}}));
  EXPECT_TRUE(emitted("kbd-released"));
  client_->fake_key(kX11CapA, false);
  client_->sync();
}

}  // namespace
}  // namespace kestrune::app::kbdhook

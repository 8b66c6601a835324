// The X11 hook thread against a private Xvfb: hotkey grabs while released,
// the whole keyboard and the pointer while engaged, passed keys sent on to
// the focused window, XTest input as injected, and a killed capturing
// process giving the keyboard and the pointer back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/input_hooks.hpp"
#include "platform/pointer_clip.hpp"
// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune::platform::hooks {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kXkCtrlL = 37, kXkShiftL = 50, kXkAltL = 64, kXkQ = 24, kXkF12 = 96, kXkA = 38, kXkZ = 52,
                   kXkNumLock = 77, kXkPrint = 107;

// Print has no virtual key here: it must be passed on.
std::uint32_t hk_vk(std::uint32_t evdev) { return evdev == kXkPrint - 8 ? 256 + evdev : evdev; }

struct HkSeen {
  std::mutex mu;
  std::vector<KeyboardRecord> keys;
  std::vector<MouseRecord> mouse;
  std::vector<std::uint8_t> syncs;
};

// A hook thread: the procedure consumes every key whose evdev code is in
// `consume` (all keys with a virtual key when `consume_all`) and every mouse record.
class HkThread {
 public:
  HkThread(HookSystem& system, HkSeen& seen, std::vector<std::uint32_t> consume, bool consume_all)
      : system_(system) {
    std::promise<std::string> ready;
    auto installed = ready.get_future();
    thread_ = std::thread([&, consume, consume_all, p = std::move(ready)]() mutable {
      auto t = system_.open_thread();
      auto k = t->install_keyboard([&seen, consume, consume_all](const KeyboardRecord& r) {
        std::scoped_lock hold(seen.mu);
        seen.keys.push_back(r);
        if (r.flags & kKeyInjected || r.vk > 255) return Verdict::Pass;
        if (consume_all) return Verdict::Consume;
        for (auto c : consume) {
          if (c == r.scan && !(r.flags & kKeyUp)) return Verdict::Consume;
        }
        return Verdict::Pass;
      });
      if (!k) {
        p.set_value(k.error());
        return;
      }
      (void)t->install_mouse([&seen](const MouseRecord& r) {
        std::scoped_lock hold(seen.mu);
        seen.mouse.push_back(r);
        return (r.flags & kMouseInjected) ? Verdict::Pass : Verdict::Consume;
      });
      tid_ = system_.current_thread_id();
      p.set_value("");
      (void)t->pump();
    });
    error_ = installed.get();
  }
  ~HkThread() {
    if (tid_ != 0) system_.post_quit(tid_);
    thread_.join();
  }
  const std::string& error() const { return error_; }

 private:
  HookSystem& system_;
  std::thread thread_;
  std::atomic<std::uint32_t> tid_{0};
  std::string error_;
};

class InputHooksX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::Xvfb::start({.width = 800, .height = 600});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    const char* old = std::getenv("DISPLAY");
    if (old) old_display_ = old;
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    d_ = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(d_, nullptr);
    int op = 0, ev = 0, er = 0, major = 2, minor = 2;
    if (!XQueryExtension(d_, "XInputExtension", &op, &ev, &er) || XIQueryVersion(d_, &major, &minor) != Success ||
        major < 2 || (major == 2 && minor < 2)) {
      GTEST_SKIP() << "XInput 2.2 not offered by the X server";
    }
    ours_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(ours_ && ours_->open_input_window());
    ::Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    window_ = focus;
    ASSERT_NE(window_, None);
    set_plan({});
    system_ = make_x11_hooks({.xtest_counts_as_physical = true});
  }
  void TearDown() override {
    set_grab_advisor({});
    if (d_) XCloseDisplay(d_);
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  void set_plan(GrabPlan plan) {
    set_grab_advisor(GrabAdvisor{
        .plan = [plan] { return plan; },
        .vk_from_evdev = hk_vk,
        .sync_modifiers =
            [this](std::uint8_t held) {
              std::scoped_lock hold(seen_.mu);
              seen_.syncs.push_back(held);
            },
    });
    refresh_grabs();
  }
  GrabPlan released() const { return GrabPlan{.toplevels = {window_}}; }
  GrabPlan engaged(bool mouse) const {
    return GrabPlan{.engaged = true, .mouse = mouse, .session_window = window_, .toplevels = {window_}};
  }

  void tap(testing::XClient& c, const std::vector<unsigned>& chord) {
    for (auto k : chord) c.fake_key(k, true);
    for (auto it = chord.rbegin(); it != chord.rend(); ++it) c.fake_key(*it, false);
    c.sync();
  }
  // The key events (keycode, down) a client's input window got, until quiet.
  std::vector<std::pair<unsigned, bool>> hk_drain(testing::XClient& c) {
    std::vector<std::pair<unsigned, bool>> out;
    while (auto e = c.next_input_event(300ms)) {
      if (e->type == testing::InputEventSeen::Type::KeyDown) out.emplace_back(e->keycode, true);
      if (e->type == testing::InputEventSeen::Type::KeyUp) out.emplace_back(e->keycode, false);
    }
    return out;
  }
  // The records the hook saw: waits (bounded) for `want`, then a little
  // longer for any that should not be there.
  std::vector<std::pair<std::uint32_t, bool>> hk_keys_seen(std::size_t want) {
    for (int i = 0; i < 300; ++i) {
      {
        std::scoped_lock hold(seen_.mu);
        if (seen_.keys.size() >= want) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(want == 0 ? 300ms : 100ms);
    std::scoped_lock hold(seen_.mu);
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (const auto& r : seen_.keys) out.emplace_back(r.scan, (r.flags & kKeyUp) == 0);
    seen_.keys.clear();
    return out;
  }
  void hk_wait_for(std::size_t want) {
    for (int i = 0; i < 300; ++i) {
      {
        std::scoped_lock hold(seen_.mu);
        if (seen_.keys.size() >= want) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void hk_wait_for_mouse(std::size_t want) {
    for (int i = 0; i < 300; ++i) {
      {
        std::scoped_lock hold(seen_.mu);
        if (seen_.mouse.size() >= want) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until the hook thread has applied the plan (one round trip of its own).
  void settle() {
    std::this_thread::sleep_for(300ms);
    XSync(d_, False);
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::optional<std::string> old_display_;
  ::Display* d_ = nullptr;
  std::unique_ptr<testing::XClient> ours_;
  ::Window window_ = None;
  std::unique_ptr<HookSystem> system_;
  HkSeen seen_;
};

using Keys = std::vector<std::pair<unsigned, bool>>;
using Codes = std::vector<std::pair<std::uint32_t, bool>>;

TEST_F(InputHooksX11Test, ReleasedOnlyTheHotkeysOfOurFocusedWindowAreSeen) {
  set_plan(released());
  HkThread hook(*system_, seen_, {kXkQ - 8, kXkF12 - 8}, false);
  ASSERT_EQ(hook.error(), "");
  settle();

  // F12's press is consumed, its release goes on to the window.
  tap(*ours_, {kXkCtrlL, kXkShiftL, kXkF12});
  EXPECT_EQ(hk_keys_seen(2), (Codes{{kXkF12 - 8, true}, {kXkF12 - 8, false}}));
  // The passed release is sent on by the hook thread, so it may come after
  // the modifiers' own releases.
  auto got = hk_drain(*ours_);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Keys{{kXkCtrlL, false}, {kXkCtrlL, true}, {kXkShiftL, false}, {kXkShiftL, true}, {kXkF12, false}}));
  {
    std::scoped_lock hold(seen_.mu);
    ASSERT_FALSE(seen_.syncs.empty());
    EXPECT_EQ(seen_.syncs.front(), kHeldLeftCtrl | kHeldLeftShift);
  }

  // Keys that are not hotkeys never reach the hook.
  tap(*ours_, {kXkA});
  tap(*ours_, {kXkShiftL, kXkF12});
  EXPECT_EQ(hk_keys_seen(0), Codes{});
  hk_drain(*ours_);

  // Num Lock (Mod2) and a held Alt do not stop the hotkey.
  tap(*ours_, {kXkNumLock});
  tap(*ours_, {kXkCtrlL, kXkShiftL, kXkQ});
  tap(*ours_, {kXkAltL, kXkCtrlL, kXkShiftL, kXkQ});
  tap(*ours_, {kXkNumLock});
  EXPECT_EQ(hk_keys_seen(4), (Codes{{kXkQ - 8, true}, {kXkQ - 8, false}, {kXkQ - 8, true}, {kXkQ - 8, false}}));

  // With another program's window focused the hotkey is that window's.
  hk_drain(*ours_);
  auto other = testing::XClient::connect(server_->display_name());
  ASSERT_TRUE(other && other->open_input_window());
  tap(*other, {kXkCtrlL, kXkShiftL, kXkF12});
  EXPECT_EQ(hk_keys_seen(0), Codes{});
  EXPECT_EQ(hk_drain(*other), (Keys{{kXkCtrlL, true}, {kXkShiftL, true}, {kXkF12, true}, {kXkF12, false},
                                    {kXkShiftL, false}, {kXkCtrlL, false}}));
}

TEST_F(InputHooksX11Test, EngagedEveryKeyIsOursAndPassedKeysGoOn) {
  set_plan(engaged(false));
  HkThread hook(*system_, seen_, {}, true);
  ASSERT_EQ(hook.error(), "");
  settle();

  tap(*ours_, {kXkA});
  EXPECT_EQ(hk_keys_seen(2), (Codes{{30, true}, {30, false}}));
  EXPECT_EQ(hk_drain(*ours_), Keys{});

  // No virtual key: passed, so it reaches the focused window.
  tap(*ours_, {kXkPrint});
  EXPECT_EQ(hk_keys_seen(2), (Codes{{kXkPrint - 8, true}, {kXkPrint - 8, false}}));
  EXPECT_EQ(hk_drain(*ours_), (Keys{{kXkPrint, true}, {kXkPrint, false}}));

  // Alt held: the system-key messages.
  tap(*ours_, {kXkAltL, kXkZ});
  {
    hk_wait_for(4);
    std::scoped_lock hold(seen_.mu);
    ASSERT_EQ(seen_.keys.size(), 4u);
    EXPECT_EQ(seen_.keys[1].message, kWmSysKeyDown);
    EXPECT_EQ(seen_.keys[2].message, kWmSysKeyUp);
    seen_.keys.clear();
  }

  // Released again: the grab is gone and "a" reaches the window.
  set_plan(released());
  settle();
  tap(*ours_, {kXkA});
  EXPECT_EQ(hk_keys_seen(0), Codes{});
  EXPECT_EQ(hk_drain(*ours_), (Keys{{kXkA, true}, {kXkA, false}}));
}

TEST_F(InputHooksX11Test, EngagedWithTheMouseEveryButtonAndMoveIsOurs) {
  set_plan(engaged(true));
  HkThread hook(*system_, seen_, {}, true);
  ASSERT_EQ(hook.error(), "");
  settle();
  ours_->fake_motion(400, 300);
  for (unsigned b : {3u, 4u, 8u}) {
    ours_->fake_button(b, true);
    ours_->fake_button(b, false);
  }
  ours_->sync();
  hk_wait_for_mouse(6);
  std::this_thread::sleep_for(100ms);
  std::vector<MouseRecord> got;
  {
    std::scoped_lock hold(seen_.mu);
    got = seen_.mouse;
  }
  std::vector<MouseRecord> buttons;
  bool moved = false;
  for (const auto& r : got) {
    if (r.message == kWmMouseMove) {
      moved = moved || (r.x == 400 && r.y == 300);
    } else {
      buttons.push_back(r);
    }
  }
  EXPECT_TRUE(moved);
  ASSERT_EQ(buttons.size(), 5u);
  EXPECT_EQ(buttons[0].message, kWmRightDown);
  EXPECT_EQ(buttons[1].message, kWmRightUp);
  EXPECT_EQ(buttons[2].message, kWmMouseWheel);
  EXPECT_EQ(static_cast<std::int16_t>(buttons[2].mouse_data >> 16), 120);
  EXPECT_EQ(buttons[3].message, kWmXButtonDown);
  EXPECT_EQ(buttons[4].message, kWmXButtonUp);
  EXPECT_EQ(buttons[0].x, 400);
  // Consumed: nothing reached the window.
  EXPECT_EQ(ours_->next_input_event(300ms), std::nullopt);
}

TEST_F(InputHooksX11Test, XTestInputIsInjectedWithoutTheTestOption) {
  auto plain = make_x11_hooks({});
  set_plan(engaged(true));
  HkThread hook(*plain, seen_, {}, true);
  ASSERT_EQ(hook.error(), "");
  settle();
  tap(*ours_, {kXkA});
  ours_->fake_button(1, true);
  ours_->fake_button(1, false);
  ours_->sync();
  hk_wait_for(2);
  hk_wait_for_mouse(2);
  std::this_thread::sleep_for(100ms);
  std::scoped_lock hold(seen_.mu);
  ASSERT_EQ(seen_.keys.size(), 2u);
  for (const auto& k : seen_.keys) EXPECT_NE(k.flags & kKeyInjected, 0u);
  for (const auto& m : seen_.mouse) EXPECT_NE(m.flags & kMouseInjected, 0u);
}

TEST_F(InputHooksX11Test, QuitBeforeThePumpEndsItAndUnknownThreadsAreRefused) {
  EXPECT_FALSE(system_->post_quit(1));
  std::promise<bool> ended;
  std::thread t([&] {
    auto th = system_->open_thread();
    ASSERT_TRUE(th->install_keyboard([](const KeyboardRecord&) { return Verdict::Pass; }));
    EXPECT_TRUE(system_->post_quit(system_->current_thread_id()));
    ended.set_value(th->pump().ok());
  });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  t.join();
}

TEST_F(InputHooksX11Test, AKilledCapturingProcessGivesTheKeyboardAndPointerBack) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    set_plan(engaged(true));
    HkSeen seen;
    HkThread hook(*system_, seen, {}, true);
    pointer_clip::os_pointer_clip().clip({0, 0, 400, 600});
    std::this_thread::sleep_for(300ms);
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    // Killed by the parent; a parent that failed early leaves it ending on its own.
    std::this_thread::sleep_for(30s);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const auto move_right = [&] {
    XTestFakeMotionEvent(d_, 0, 200, 300, CurrentTime);
    for (int i = 0; i < 10; ++i) XTestFakeRelativeMotionEvent(d_, 30, 0, CurrentTime);
    XSync(d_, False);
    return ours_->query_pointer().x;
  };
  // The child's barriers hold the pointer.
  EXPECT_EQ(move_right(), 399);
  // While the child holds the keyboard nobody else can grab it.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{3, sizeof bits, bits};
  EXPECT_EQ(XIGrabDevice(d_, 3, window_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask),
            AlreadyGrabbed);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  XSync(d_, False);
  EXPECT_EQ(XIGrabDevice(d_, 3, window_, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask),
            GrabSuccess);
  XIUngrabDevice(d_, 3, CurrentTime);
  XSync(d_, False);
  // Its barriers went with its connection.
  EXPECT_EQ(move_right(), 500);
  tap(*ours_, {kXkA});
  EXPECT_EQ(hk_drain(*ours_), (Keys{{kXkA, true}, {kXkA, false}}));
}

TEST(InputHooksX11, WithoutAServerTheKeyboardHookFails) {
  const char* old = std::getenv("DISPLAY");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DISPLAY", ":59999", 1);
  auto system = make_x11_hooks({});
  auto t = system->open_thread();
  EXPECT_FALSE(t->install_keyboard([](const KeyboardRecord&) { return Verdict::Pass; }).ok());
  EXPECT_FALSE(t->install_mouse([](const MouseRecord&) { return Verdict::Pass; }).ok());
  EXPECT_FALSE(t->pump().ok());
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace kestrune::platform::hooks

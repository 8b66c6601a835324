// Privacy mode on a real X server: the black windows per monitor, the local
// keyboard and mouse (played on the server's own devices by the stand-in)
// held away from a focused test window while XTest input passes, the one
// release of what was held at the start, the keys that take the screen back
// and the refusals of the server.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/host/privacy/backend.hpp"
#include "common/testing/child.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/capture.hpp"
#include "platform/privacy.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kestrune::app::host::privacy {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::InputEventSeen;
using kestrune::testing::XClient;
using Seen = InputEventSeen::Type;

constexpr unsigned kCtrlL = 37, kCtrlR = 105, kAltL = 64, kAltR = 108, kSuperL = 133, kShiftL = 50, kP = 33,
                   kA = 38, kZ = 52;

// keys_turn_off() takes no argument, so it reaches its count and its flag through globals. They
// are atomic because the backend may call it from a thread other than the test's.
std::atomic<int> turn_offs{0};
// Borrowed from the fixture's flag_: start() sets it, and stop() clears it before letting go of
// the flag.
std::atomic<std::atomic<bool>*> run_flag{nullptr};
// What the keys run: the run ends, as the policy would end it.
void keys_turn_off() {
  turn_offs.fetch_add(1);
  if (auto* f = run_flag.load()) f->store(true);
}

// Polls every 5 ms. The condition is tested before the deadline, so it runs at least once even
// with a limit of zero.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One server serves the whole suite while the client and the run belong to a single test, so what
// a test changes on the server stays for the next one unless it is put back.
class PrivacyX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = kestrune::testing::Xvfb::start({.width = 1600, .height = 900});
    if (!s) {
      // A server that does not start turns the tests into skips, not failures. server_ is then
      // null, and SetUp() returns on skip_ before using it.
      skip_ = s.error();
      return;
    }
    server_ = std::move(s).value().release();
    if (!platform::privacy::available_on(server_->display_name())) skip_ = "this Xvfb lacks Composite, RENDER, XI 2.2 or XTEST";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    client_ = XClient::connect(server_->display_name());
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->open_input_window());
    turn_offs.store(0);
  }

  void TearDown() override {
    // Ends a run the test left on, also after a failed assertion, so that its windows do not reach
    // the next test. With no run, as after a skip, it returns at once.
    stop();
    client_.reset();
  }

  // Returns nullopt on success and the error text otherwise. The flag is put in run_flag before
  // the backend starts, so the keys can end the run from its first moment.
  std::optional<std::string> start() {
    flag_ = std::make_shared<std::atomic<bool>>(false);
    run_flag.store(flag_.get());
    BackendOptions o;
    o.open = [name = server_->display_name()] { return platform::privacy::open_screen(name); };
    o.off = &keys_turn_off;
    return backend_start(flag_, o);
  }

  // Ends the run and waits until its windows are gone.
  void stop() {
    if (!flag_) return;
    flag_->store(true);
    // The windows may go some time after the flag is set. Without the wait, the next start() or a
    // check of the window list could still meet those of the old run.
    EXPECT_TRUE(wait_until([] { return platform::capture::capture_exclusions().windows.empty(); }));
    run_flag.store(nullptr);
    flag_.reset();
  }

  // Plays actions on the server's own keyboard and mouse.
  void local(const std::vector<std::string>& actions) {
    // The assertions below return from this function only: after a failure the calling test goes
    // on, though it is marked as failed.
    std::vector<std::string> argv{KESTRUNE_LOCAL_INPUT_PROGRAM, "--display", server_->display_name()};
    argv.insert(argv.end(), actions.begin(), actions.end());
    auto c = kestrune::testing::Child::spawn(argv, {}, "/dev/stderr");
    ASSERT_TRUE(c.running());
    ASSERT_TRUE(c.wait_exit(10s));
    ASSERT_EQ(c.exit_code(), 0);
  }
  void local_key(unsigned code, bool down) { local({"key", std::to_string(code), down ? "down" : "up"}); }

  // The next event the test window gets, after everything sent before it:
  // an XTest tap of Z marks the end.
  std::vector<InputEventSeen> events_until_marker() {
    // XTest input passes with or without a run, so the marker arrives in both cases and no fixed
    // pause is needed to show that nothing else came. A down, A up, Z down, Z up gives two
    // entries.
    client_->fake_key(kZ, true);
    client_->fake_key(kZ, false);
    std::vector<InputEventSeen> seen;
    while (auto e = client_->next_input_event(5s)) {
      if (e->type == Seen::KeyUp && e->keycode == kZ) return seen;
      if (!(e->type == Seen::KeyDown && e->keycode == kZ)) seen.push_back(*e);
    }
    ADD_FAILURE() << "the marker never came";
    return seen;
  }

  int attached_physical_slaves() {
    Display* d = XOpenDisplay(server_->display_name().c_str());
    if (!d) return -1;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    int attached = 0;
    for (int i = 0; i < n; ++i) {
      const std::string name = info[i].name;
      // The name prefix picks the server's own devices and leaves out the XTest slaves. A floating
      // slave has another use value and is not counted, so 2 means that keyboard and mouse are
      // both attached.
      if (name.rfind("Xvfb", 0) == 0 && (info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer)) ++attached;
    }
    XIFreeDeviceInfo(info);
    XCloseDisplay(d);
    return attached;
  }

  static std::vector<std::array<int, 4>> black_rects(XClient& c) {
    std::vector<std::array<int, 4>> out;
    // Windows whose geometry cannot be read are left out, and sorting by x, y, width and height
    // makes the result independent of the order in the list.
    for (auto w : platform::capture::capture_exclusions().windows) {
      if (auto g = c.geometry(static_cast<unsigned long>(w))) out.push_back(*g);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline std::string skip_;
  static inline kestrune::testing::Xvfb* server_ = nullptr;
  std::unique_ptr<XClient> client_;
  StopFlag flag_;
};

TEST_F(PrivacyX11, EveryMonitorGetsOneUnfocusedBlackWindowThatFollowsItsChanges) {
  // PB is only 600 high, so the area below it belongs to no monitor. One window over the whole
  // screen would read {0, 0, 1600, 900} and fail the comparison.
  ASSERT_TRUE(client_->set_monitors({{"PA", 0, 0, 800, 900, true}, {"PB", 800, 0, 800, 600}}));
  ASSERT_EQ(start(), std::nullopt);
  using R = std::array<int, 4>;
  EXPECT_EQ(black_rects(*client_), (std::vector<R>{{0, 0, 800, 900}, {800, 0, 800, 600}}));
  // The strip runs from x 700 to 900 and so crosses the border between the monitors at 800. Of the
  // four bytes of a pixel the first three are joined with OR, which gives 0 only if all three are
  // 0.
  auto px = client_->read_root(700, 100, 200, 50);
  ASSERT_TRUE(px);
  for (std::size_t i = 0; i < px->size(); i += 4) ASSERT_EQ((*px)[i] | (*px)[i + 1] | (*px)[i + 2], 0) << i;
  {
    Display* d = XOpenDisplay(server_->display_name().c_str());
    ASSERT_TRUE(d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // Injected keys go to the window with the focus, so a black window that took it would cut them
    // off from the window below.
    EXPECT_EQ(focus, client_->input_window());
    XCloseDisplay(d);
  }
  // Resized, added and removed monitors.
  ASSERT_TRUE(client_->set_monitors({{"PA", 0, 0, 800, 900, true}, {"PB", 800, 0, 800, 900}}));
  EXPECT_TRUE(wait_until([&] { return black_rects(*client_) == std::vector<R>{{0, 0, 800, 900}, {800, 0, 800, 900}}; }));
  ASSERT_TRUE(client_->set_monitors(
      {{"PA", 0, 0, 800, 900, true}, {"PB", 800, 0, 800, 450}, {"PC", 800, 450, 800, 450}}));
  EXPECT_TRUE(wait_until([&] {
    return black_rects(*client_) == std::vector<R>{{0, 0, 800, 900}, {800, 0, 800, 450}, {800, 450, 800, 450}};
  }));
  ASSERT_TRUE(client_->delete_monitor("PC"));
  EXPECT_TRUE(wait_until([&] { return black_rects(*client_) == std::vector<R>{{0, 0, 800, 900}, {800, 0, 800, 450}}; }));
  stop();
  // The server outlives this test, so PA is set to the full screen before the next one.
  ASSERT_TRUE(client_->set_monitors({{"PA", 0, 0, 1600, 900, true}}));
}

TEST_F(PrivacyX11, LocalInputIsHeldWhileInjectedInputPasses) {
  ASSERT_EQ(start(), std::nullopt);
  local({"key", std::to_string(kA), "down", "key", std::to_string(kA), "up", "motion", "100", "100", "button", "1",
         "down", "button", "1", "up"});
  EXPECT_TRUE(events_until_marker().empty());
  client_->fake_key(kA, true);
  client_->fake_key(kA, false);
  client_->fake_motion(400, 300);
  client_->fake_button(1, true);
  client_->fake_button(1, false);
  auto seen = events_until_marker();
  // Key down, key up, button down, button up: the motion adds no entry.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, Seen::KeyDown);
  EXPECT_EQ(seen[0].keycode, kA);
  // The click reaches the window beneath the black one.
  EXPECT_EQ(seen[2].type, Seen::ButtonDown);
  EXPECT_EQ(seen[3].type, Seen::ButtonUp);
  // Nothing was floated or detached for good: once the run ends every
  // physical slave is attached to its master again.
  stop();
  EXPECT_EQ(attached_physical_slaves(), 2);
}

TEST_F(PrivacyX11, WhatWasHeldAtTheStartIsReleasedOnce) {
  local({"key", std::to_string(kShiftL), "down", "button", "3", "down"});
  // Shows that local input arrives before the run, and empties the queue so that the loop below
  // reads only what comes after the start.
  EXPECT_EQ(events_until_marker().size(), 2u);
  ASSERT_EQ(start(), std::nullopt);
  local({"key", std::to_string(kShiftL), "up", "button", "3", "up"});
  // The run passes them on after it has seen them: wait for both, then for nothing more.
  std::vector<InputEventSeen> seen;
  // events_until_marker() would not do here: its Z could overtake releases that the run sends on
  // later.
  while (seen.size() < 2) {
    auto e = client_->next_input_event(5s);
    ASSERT_TRUE(e) << "released " << seen.size();
    seen.push_back(*e);
  }
  EXPECT_TRUE(events_until_marker().empty());
  EXPECT_EQ(seen[0].type, Seen::KeyUp);
  EXPECT_EQ(seen[0].keycode, kShiftL);
  EXPECT_EQ(seen[1].type, Seen::ButtonUp);
  EXPECT_EQ(seen[1].button, 3u);
  EXPECT_FALSE(client_->key_down(kShiftL));
  // The same key and button again: the exception covers one release, and a new press is held in
  // full.
  local({"key", std::to_string(kShiftL), "down", "key", std::to_string(kShiftL), "up", "button", "3", "down",
         "button", "3", "up"});
  EXPECT_TRUE(events_until_marker().empty());
}

TEST_F(PrivacyX11, TheKeysTakeTheScreenBackWithEitherHand) {
  struct Case {
    unsigned ctrl, alt, super;
    bool with_super;
  };
  // The third case leaves out Super and must not end the run, which shows that Control, Alt and P
  // are not enough.
  for (const Case c : {Case{kCtrlL, kAltL, kSuperL, true}, Case{kCtrlR, kAltR, kSuperL, true},
                       Case{kCtrlL, kAltL, kSuperL, false}}) {
    SCOPED_TRACE(std::to_string(c.ctrl) + " " + std::to_string(c.alt) + (c.with_super ? " super" : ""));
    turn_offs.store(0);
    ASSERT_EQ(start(), std::nullopt);
    std::vector<std::string> press{"key", std::to_string(c.ctrl), "down", "key", std::to_string(c.alt), "down"};
    if (c.with_super) press.insert(press.end(), {"key", std::to_string(c.super), "down"});
    press.insert(press.end(), {"key", std::to_string(kP), "down", "key", std::to_string(kP), "up"});
    if (c.with_super) press.insert(press.end(), {"key", std::to_string(c.super), "up"});
    press.insert(press.end(), {"key", std::to_string(c.alt), "up", "key", std::to_string(c.ctrl), "up"});
    local(press);
    // The window must see none of the combination, neither presses nor releases, whether or not it
    // ended the run.
    EXPECT_TRUE(events_until_marker().empty());
    if (c.with_super) {
      EXPECT_TRUE(wait_until([] { return turn_offs.load() == 1; }));
      EXPECT_TRUE(wait_until([] { return platform::capture::capture_exclusions().windows.empty(); }));
      // Local input is back.
      local_key(kA, true);
      local_key(kA, false);
      EXPECT_EQ(events_until_marker().size(), 2u);
    } else {
      EXPECT_EQ(turn_offs.load(), 0);
    }
    // Also needed when the keys have ended the run: it drops the old flag, and the next case
    // starts with a new one.
    stop();
  }
}

TEST_F(PrivacyX11, AKeyboardGrabbedElsewhereFailsTheStartAndLeavesNoWindow) {
  Display* d = XOpenDisplay(server_->display_name().c_str());
  ASSERT_TRUE(d);
  int n = 0, keyboard = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    // The full name selects the physical slave, not the master keyboard or the XTest one, since
    // the slave is the device that local keys come from.
    if (std::string(info[i].name) == "Xvfb keyboard") keyboard = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  ASSERT_NE(keyboard, 0);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{keyboard, sizeof bits, bits};
  ASSERT_EQ(XIGrabDevice(d, keyboard, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                         False, &mask),
            GrabSuccess);
  XSync(d, False);
  const auto error = start();
  // Closing the connection gives up the grab. It comes before the assertions, so a failing one
  // cannot leave the keyboard grabbed for later tests.
  XCloseDisplay(d);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("no keyboard hook (", 0), 0u) << *error;
  EXPECT_EQ(error->back(), ')');
  // Checked without waiting: a failed start must have removed its windows by the time it returns.
  EXPECT_TRUE(platform::capture::capture_exclusions().windows.empty());
  flag_->store(true);
  flag_.reset();
}

TEST_F(PrivacyX11, AHostThatDiesGivesLocalInputBack) {
  auto child = kestrune::testing::Child::spawn_reading({KESTRUNE_PRIVACY_CHILD_PROGRAM},
                                                       {"DISPLAY=" + server_->display_name()}, "/dev/stderr");
  ASSERT_TRUE(child.running());
  // The child's line tells that its run is on; keys played earlier could still reach the window.
  ASSERT_EQ(child.read_line(10s), "on");
  local_key(kA, true);
  local_key(kA, false);
  EXPECT_TRUE(events_until_marker().empty());
  // SIGKILL cannot be caught, so no cleanup code runs in the child. Local input can come back only
  // through what the server undoes when the connection closes.
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.wait_exit(10s));
  local_key(kA, true);
  local_key(kA, false);
  EXPECT_EQ(events_until_marker().size(), 2u);
  EXPECT_EQ(attached_physical_slaves(), 2);
}

TEST(PrivacyX11Server, WithoutCompositeTheDisplayCannotDoIt) {
  // Needs a server of its own, as the shared one has Composite on, and so does not use the
  // fixture.
  auto s = kestrune::testing::Xvfb::start({.extra_args = {"-extension", "Composite"}});
  if (!s) GTEST_SKIP() << s.error();
  EXPECT_FALSE(platform::privacy::available_on((*s)->display_name()));
  auto screen = platform::privacy::open_screen((*s)->display_name());
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error(), platform::privacy::kUnavailableText);
}

}  // namespace
}  // namespace kestrune::app::host::privacy

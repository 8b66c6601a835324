// The desktop's window tree and the cursor clip against a private Xvfb with
// three monitors side by side: owners by _NET_WM_PID (direct, below a
// reparenting frame, the viewer's child window), client rectangles, the
// nearest monitor, and pointer barriers moved against with XTest.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/pointer_clip.hpp"
#include "platform/window.hpp"
#include "platform/window_tree.hpp"
// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

namespace kestrune::platform {
namespace {

namespace wt = window_tree;

// Each test builds windows on a private X server through the raw connection d_, then compares what
// the window tree and pointer clip report with the known layout. A second connection, client_,
// sets up the monitors, warps the pointer and reads its position. The code under test finds the
// server through DISPLAY, which SetUp redirects and TearDown puts back. Since several connections
// see the same server, the helpers sync after their requests so that the next reader sees the
// result.
class WindowTreeX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::Xvfb::start({.width = 1920, .height = 720});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    const char* old = std::getenv("DISPLAY");
    if (old) old_display_ = old;
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    client_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(client_);
    // The three monitors fill the 1920 pixel width but only 480 of the 720 rows, so points from y
    // = 480 down are on the root window yet on no monitor.
    ASSERT_TRUE(client_->set_monitors({{"KA", 0, 0, 640, 480, true}, {"KB", 640, 0, 640, 480}, {"KC", 1280, 0, 640, 480}}));
    d_ = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
  }
  void TearDown() override {
    // The clip object outlives the fixture, so a clip left by one test must not reach the next; it
    // is released while the server still runs.
    pointer_clip::os_pointer_clip().unclip();
    if (d_) XCloseDisplay(d_);
    client_.reset();
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  // A mapped override-redirect window (no window manager runs).
  ::Window wt_window(::Window parent, int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    // Override-redirect marks the window as one a window manager must leave alone, so it stays at
    // the given position as a direct child of `parent`.
    a.override_redirect = True;
    const ::Window win = XCreateWindow(d_, parent, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect, &a);
    XMapWindow(d_, win);
    XSync(d_, False);
    return win;
  }
  void wt_set_pid(::Window w, long pid) {
    // The property has 32-bit items, which Xlib reads from an array of longs; passing the address
    // of a narrower integer would make it read past the value.
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(d_, False);
  }
  void wt_set_wm_state(::Window w) {
    const long state[2] = {1, 0};  // NormalState, no icon
    const Atom a = XInternAtom(d_, "WM_STATE", False);
    XChangeProperty(d_, w, a, a, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    XSync(d_, False);
  }
  void wt_focus(::Window w) {
    XSetInputFocus(d_, w, RevertToNone, CurrentTime);
    XSync(d_, False);
  }
  testing::PointerState wt_move_by(int dx, int dy) {
    // Several small relative steps, as a mouse sends them.
    const int steps = 10;
    // Integer division drops any remainder, so distances should be multiples of ten: 600 becomes
    // ten steps of 60, while 605 would also move only 600.
    for (int i = 0; i < steps; ++i) XTestFakeRelativeMotionEvent(d_, dx / steps, dy / steps, CurrentTime);
    // The motion goes out on d_ but the position is read on client_, so the server must have
    // handled the motion first.
    XSync(d_, False);
    return client_->query_pointer();
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::XClient> client_;
  std::optional<std::string> old_display_;
  ::Display* d_ = nullptr;
  ::Window root_ = 0;
};

TEST_F(WindowTreeX11Test, TheForegroundOwnerIsThePidOfTheFocusedTopLevel) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  const ::Window ours = wt_window(root_, 10, 10, 300, 200);
  wt_set_pid(ours, me);
  // Two levels below `ours`, and neither level has a pid, so the owner can only come from the
  // top-level.
  const ::Window inner = wt_window(wt_window(ours, 5, 5, 100, 100), 1, 1, 50, 50);
  const ::Window foreign = wt_window(root_, 700, 10, 300, 200);
  wt_set_pid(foreign, 4242);
  // A reparenting window manager's frame: no pid of its own, the client
  // window inside carries WM_STATE and the pid.
  const ::Window frame = wt_window(root_, 10, 300, 300, 150);
  const ::Window decor = wt_window(frame, 0, 0, 300, 150);
  const ::Window client = wt_window(decor, 2, 20, 290, 120);
  wt_set_wm_state(client);
  wt_set_pid(client, 777);
  const ::Window anonymous = wt_window(root_, 1300, 10, 100, 100);

  struct Case {
    const char* what;
    ::Window focus;
    std::optional<std::uint32_t> owner;
  };
  // The frame is answered by searching downwards to the client's 777, the grandchild by going up
  // to its top-level. None and PointerRoot are special focus values rather than windows, so they
  // give no owner.
  const std::vector<Case> cases = {
      {"our top-level", ours, me},
      {"a grandchild of ours", inner, me},
      {"another program's top-level", foreign, 4242},
      {"a client window below a frame", client, 777},
      {"the frame itself", frame, 777},
      {"a top-level without a pid", anonymous, std::nullopt},
      {"the root", root_, std::nullopt},
      {"no focus", None, std::nullopt},
      {"focus follows the pointer", PointerRoot, std::nullopt},
  };
  auto& tree = wt::os_window_tree();
  for (const auto& c : cases) {
    wt_focus(c.focus);
    EXPECT_EQ(tree.foreground_root_process(), c.owner) << c.what;
    // A captured window's owner is found the same way.
    if (c.focus != None && c.focus != PointerRoot) {
      EXPECT_EQ(tree.window_process(c.focus), c.owner) << c.what;
    }
  }
  EXPECT_EQ(tree.this_process(), me);
  const ::Window gone = wt_window(root_, 20, 20, 10, 10);
  wt_set_pid(gone, 31);
  XDestroyWindow(d_, gone);
  XSync(d_, False);
  // The pid was set before the window was destroyed, yet a window that is gone has no owner.
  EXPECT_EQ(tree.window_process(gone), std::nullopt);
}

TEST_F(WindowTreeX11Test, TheOwnerUnderAPointIsTheTopmostTopLevelThere) {
  const ::Window low = wt_window(root_, 100, 100, 400, 300);
  wt_set_pid(low, 11);
  const ::Window high = wt_window(root_, 300, 200, 400, 300);  // mapped later: above `low`
  wt_set_pid(high, 22);
  // Placed at 10,10 inside `high`, this child covers x 310 to 359 and y 210 to 259 on the screen,
  // which includes the point 315,215 below.
  wt_set_pid(wt_window(high, 10, 10, 50, 50), 99);  // a child's pid is not the owner's
  struct Case {
    wt::ScreenPoint at;
    std::optional<std::uint32_t> owner;
  };
  // `low` covers 100 to 499 by 100 to 399 and `high` 300 to 699 by 200 to 599, so 499,399 is the
  // last pixel of `low` and still belongs to `high`.
  const std::vector<Case> cases = {
      {{150, 150}, 11},
      {{350, 250}, 22},   // where both overlap
      {{315, 215}, 22},   // over the child of `high`
      {{499, 399}, 22},
      {{1500, 600}, std::nullopt},  // the bare root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::os_window_tree().root_process_at(c.at), c.owner) << c.at.x << "," << c.at.y;
  }
  client_->warp_pointer(777, 333);
  client_->sync();
  EXPECT_EQ(wt::os_window_tree().cursor_position(), (wt::ScreenPoint{777, 333}));
}

TEST_F(WindowTreeX11Test, ClientRectanglesAndTheNearestMonitor) {
  const ::Window top = wt_window(root_, 700, 50, 400, 300);
  const ::Window child = wt_window(top, 20, 30, 100, 60);
  const ::Window straddling = wt_window(root_, 500, 100, 300, 100);  // 140 on KA, 160 on KB
  const ::Window below = wt_window(root_, 1500, 600, 50, 50);  // under KC, on no monitor
  // Starts 20 rows under KA's bottom edge at 480, so it too lies on no monitor and the nearest one
  // has to be chosen.
  const ::Window left_of_all = wt_window(root_, 0, 500, 10, 10);
  auto& tree = wt::os_window_tree();
  // Right and bottom are one past the last pixel: 700 + 400 = 1100 and 50 + 300 = 350.
  EXPECT_EQ(tree.client_rect_on_screen(top), (wt::ScreenRect{700, 50, 1100, 350}));
  // A child's position is relative to its parent, so its screen corner is 700 + 20 = 720 and 50 +
  // 30 = 80.
  EXPECT_EQ(tree.client_rect_on_screen(child), (wt::ScreenRect{720, 80, 820, 140}));
  const wt::ScreenRect ka{0, 0, 640, 480}, kb{640, 0, 1280, 480}, kc{1280, 0, 1920, 480};
  EXPECT_EQ(tree.monitor_rect_nearest(top), kb);
  EXPECT_EQ(tree.monitor_rect_nearest(child), kb);
  EXPECT_EQ(tree.monitor_rect_nearest(straddling), kb);
  EXPECT_EQ(tree.monitor_rect_nearest(below), kc);
  EXPECT_EQ(tree.monitor_rect_nearest(left_of_all), ka);
  XDestroyWindow(d_, child);
  XSync(d_, False);
  EXPECT_EQ(tree.client_rect_on_screen(child), std::nullopt);
  EXPECT_EQ(tree.monitor_rect_nearest(child), std::nullopt);
  EXPECT_EQ(tree.client_rect_on_screen(0x7fffff), std::nullopt);
  // The test client's own error on a gone window is its call's answer, not the end of the process.
  EXPECT_EQ(client_->geometry(child), std::nullopt);
}

TEST_F(WindowTreeX11Test, TheViewersChildWindowCarriesOurPid) {
  const ::Window parent = wt_window(root_, 10, 10, 300, 200);
  auto system = open_window_system();
  ASSERT_TRUE(system) << system.error().message;
  auto child = (*system)->create_child(parent, "KestruneTest", 100, 80);
  ASSERT_TRUE(child) << child.error().message;
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(d_, static_cast<::Window>((*child)->handle()), XInternAtom(d_, "_NET_WM_PID", False),
                               0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data),
            Success);
  // XGetWindowProperty also returns Success when the property is absent, leaving data null, so the
  // call's result alone proves nothing.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(type, XA_CARDINAL);
  EXPECT_EQ(*reinterpret_cast<unsigned long*>(data), static_cast<unsigned long>(::getpid()));
  XFree(data);
}

TEST_F(WindowTreeX11Test, BarriersHoldThePointerOnTheClippedMonitor) {
  auto& clip = pointer_clip::os_pointer_clip();
  const wt::ScreenRect kb{640, 0, 1280, 480};
  // The pointer starts inside the rectangle, since barriers stop it from crossing an edge but do
  // not bring it in.
  client_->warp_pointer(900, 200);
  client_->sync();
  clip.clip(kb);
  clip.clip(kb);  // the same rectangle again changes nothing
  struct Case {
    const char* what;
    int dx, dy;
    int x, y;
  };
  // The cases depend on their order, as each starts where the last one stopped: 900 + 600 is held
  // at 1279, then 200 + 600 at 479, then 1279 - 1000 at 640, then 479 - 1000 at 0.
  const std::vector<Case> cases = {
      {"past the right edge", 600, 0, 1279, 200},
      {"past the bottom edge", 0, 600, 1279, 479},
      {"past the left edge", -1000, 0, 640, 479},
      {"past the top edge", 0, -1000, 640, 0},
  };
  for (const auto& c : cases) {
    const auto p = wt_move_by(c.dx, c.dy);
    EXPECT_EQ(p.x, c.x) << c.what;
    EXPECT_EQ(p.y, c.y) << c.what;
  }
  // A clip of another rectangle replaces the first.
  clip.clip({0, 0, 640, 480});
  // A warp is not stopped by barriers, so it can place the pointer inside the new rectangle.
  client_->warp_pointer(300, 200);
  client_->sync();
  EXPECT_EQ(wt_move_by(600, 0).x, 639);
  clip.unclip();
  // From 639 the same move now gets its full 600 pixels, across the edge that held it before.
  EXPECT_EQ(wt_move_by(600, 0).x, 1239);
}

TEST_F(WindowTreeX11Test, ClipAndUnclipWithoutAServerChangeNothing) {
  ::unsetenv("DISPLAY");
  // The fixture's own connections are already open, so only code that looks up DISPLAY from here
  // on finds no server.
  auto& clip = pointer_clip::os_pointer_clip();
  clip.clip({0, 0, 10, 10});
  clip.unclip();
  EXPECT_EQ(wt::os_window_tree().foreground_root_process(), std::nullopt);
  EXPECT_EQ(wt::os_window_tree().cursor_position(), std::nullopt);
  ::setenv("DISPLAY", server_->display_name().c_str(), 1);
  // An empty rectangle is no clip.
  clip.clip({100, 100, 100, 300});
  client_->warp_pointer(100, 200);
  client_->sync();
  // Left and right are both 100, so the width is zero; the pointer moves freely from 100 to 400.
  EXPECT_EQ(wt_move_by(300, 0).x, 400);
}

}  // namespace
}  // namespace kestrune::platform

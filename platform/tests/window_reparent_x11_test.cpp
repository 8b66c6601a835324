// Moving a child window between parents on a private Xvfb: the children with
// their owners, a move the server takes, and the refusals it reports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/xvfb.hpp"
#include "platform/window_reparent.hpp"
// Xlib's macros (None, Bool, ...) come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestrune::platform {
namespace {

namespace wr = window_reparent;

// Each test runs against its own virtual X server and checks the code under test from a second
// angle: d_ is a raw Xlib connection that makes windows and reads their parents, while
// os_reparent() lists and moves the same windows. DISPLAY names the private server for the length
// of a test, because os_reparent() is given no display name. Requests made on d_ are synced before
// the other side is asked about them.
class WindowReparentX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::Xvfb::start({.width = 800, .height = 600});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    ::setenv("DISPLAY", server_->display_name().c_str(), 1);
    d_ = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after SetUp skipped or failed, so the display may never have been opened.
    if (d_) XCloseDisplay(d_);
    if (old_display_) {
      ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ::Window rp_window(::Window parent, std::optional<unsigned long> pid) {
    const ::Window w = XCreateSimpleWindow(d_, parent, 0, 0, 200, 100, 0, 0, 0);
    if (pid) {
      // Xlib takes format 32 data as an array of longs, even where a long has 64 bits; hence the
      // optional holds an unsigned long.
      XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    }
    XMapWindow(d_, w);
    // Without the round trip the window could still sit in this connection's buffer when another
    // connection looks for it.
    XSync(d_, False);
    return w;
  }
  ::Window parent_of(::Window w) {
    ::Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    XQueryTree(d_, w, &root, &parent, &children, &n);
    // Only the parent is wanted, but Xlib allocates the child list all the same.
    if (children) XFree(children);
    return parent;
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::optional<std::string> old_display_;
  Display* d_ = nullptr;
};

TEST_F(WindowReparentX11Test, ChildrenWithTheirOwnersMoveToTheTargetAndRefusalsSaySo) {
  const ::Window root = DefaultRootWindow(d_);
  const ::Window main = rp_window(root, std::nullopt);
  const ::Window session = rp_window(root, std::nullopt);
  const ::Window page = rp_window(main, std::nullopt);
  const ::Window video = rp_window(main, 4321);

  auto& os = wr::os_reparent();
  auto children = os.children_of(main);
  ASSERT_TRUE(children.ok()) << children.error();
  // The list runs from the bottom of the stack to the top: page was made first, so video lies
  // above it.
  ASSERT_EQ(children->size(), 2u);
  EXPECT_EQ((*children)[0].window, page);
  EXPECT_EQ((*children)[0].process, std::nullopt);
  EXPECT_EQ((*children)[1].window, video);
  EXPECT_EQ((*children)[1].process, 4321u);

  ASSERT_TRUE(os.reparent(video, session).ok());
  EXPECT_EQ(parent_of(video), session);
  auto moved = os.children_of(session);
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].window, video);
  // Back again, as a reattach does.
  ASSERT_TRUE(os.reparent(video, main).ok());
  EXPECT_EQ(parent_of(video), main);

  // A window under itself, and windows that do not exist.
  auto loop = os.reparent(main, page);
  // page is a child of main, so the move would close a cycle and the server answers BadMatch.
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().find("BadMatch"), std::string::npos) << loop.error();
  auto gone = os.reparent(0x7fffff0, session);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().find("BadWindow"), std::string::npos) << gone.error();
  EXPECT_FALSE(os.children_of(0x7fffff0).ok());
}

}  // namespace
}  // namespace kestrune::platform

// The overlay window on a private X server with the real shell: over the
// monitor of its display, 32-bit (ARGB), never asking for the focus, and
// click-through (an XTest click at its centre reaches the window beneath);
// without a compositing manager it is never opened.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/annot/overlay_task.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"

// Last: Xlib's macros stay out of the headers above.
#include <X11/Xlib.h>

namespace kestrune::app::annot {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Child;
using kestrune::testing::shell_quote;

const std::string kOverlayBin = std::string(KESTRUNE_BINARY_DIR) + "/app/";
constexpr auto kOverlayMapLimit = 30s;
constexpr std::string_view kOverlayTitle = "Kestrune — Drawing";

std::string overlay_x11_output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Puts `window` directly below `sibling` (both top-level) in the stacking
// order; a window that is gone is ignored.
void overlay_x11_restack_below(const std::string& display, unsigned long window, unsigned long sibling) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Below;
  auto* old = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  XConfigureWindow(d, window, CWSibling | CWStackMode, &changes);
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
}

// Sends a top-level window to the bottom of the stacking order.
void overlay_x11_lower(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  auto* old = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  XLowerWindow(d, window);
  XSync(d, False);
  XSetErrorHandler(old);
  XCloseDisplay(d);
}

struct OverlayX11Info {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool viewable = false;
};

std::optional<OverlayX11Info> overlay_x11_window(const std::string& display, std::string_view name) {
  const std::string out = overlay_x11_output("xwininfo -display " + shell_quote(display) + " -name " +
                                             shell_quote(std::string(name)) + " 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Window id: (0x[0-9a-f]+)"))) return std::nullopt;
  OverlayX11Info w;
  w.id = std::stoul(m[1], nullptr, 16);
  const auto num = [&](const char* key) {
    std::smatch k;
    return std::regex_search(out, k, std::regex(std::string(key) + ": +(-?[0-9]+)")) ? std::stoi(k[1]) : -1;
  };
  w.x = num("Absolute upper-left X");
  w.y = num("Absolute upper-left Y");
  w.width = num("Width");
  w.height = num("Height");
  w.depth = num("Depth");
  w.viewable = out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

std::optional<OverlayX11Info> overlay_x11_wait(const std::string& display, std::string_view name,
                                               const std::function<bool(const OverlayX11Info&)>& ok,
                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (auto w = overlay_x11_window(display, name); w && ok(*w)) return w;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

class OverlayX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"xwininfo", "xprop", "xcompmgr"}) {
      if (!kestrune::testing::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    auto server = kestrune::testing::Xvfb::start({.width = 1920, .height = 1080});
    if (!server) GTEST_SKIP() << server.error();
    xvfb_ = std::move(*server);
    home_ = home_dir_.path().string();
  }
  std::vector<std::string> overlay_env() const {
    return {"DISPLAY=" + xvfb_->display_name(), "KESTRUNE_HOME=" + home_, "KESTRUNE_NO_ELEVATE=1", "NO_COLOR=1",
            "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus",
            "XDG_DATA_HOME=" + home_ + "/data-home"};
  }
  Child start_app() {
    return Child::spawn_reading({kOverlayBin + "kestrune-overlay-child"}, overlay_env(), home_ + "/app.err");
  }
  Child start_compositor() {
    Child c = Child::spawn({"xcompmgr"}, {"DISPLAY=" + xvfb_->display_name()}, home_ + "/xcompmgr.log");
    // It owns the compositing selection once it runs.
    auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
    for (int i = 0; i < 100 && x && x->selection_owner("_NET_WM_CM_S0") == 0; ++i) std::this_thread::sleep_for(50ms);
    return c;
  }
  void request_annotation() { std::ofstream(home_ + "/annot.request") << "1"; }
  bool overlay_wait_line(Child& c, std::vector<std::string>& seen, std::string_view part,
                         std::chrono::milliseconds limit) {
    for (const auto& l : seen) {
      if (l.find(part) != std::string::npos) return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = c.read_line(left);
      if (!line) return false;
      seen.push_back(*line);
      if (line->find(part) != std::string::npos) return true;
    }
  }

  std::unique_ptr<kestrune::testing::Xvfb> xvfb_;
  kestrune::testing::ShortTempDir home_dir_;
  std::string home_;
};

TEST_F(OverlayX11, CoversTheMonitorIsArgbTakesNoFocusAndLetsClicksThrough) {
  Child compositor = start_compositor();
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  ASSERT_NE(x->selection_owner("_NET_WM_CM_S0"), 0u) << "xcompmgr did not start";
  ASSERT_TRUE(x->has_xtest());
  Child app = start_app();
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(overlay_x11_wait(xvfb_->display_name(), "Kestrune", [](const auto& w) { return w.viewable; },
                               kOverlayMapLimit))
      << "the main window was not mapped";
  // The test's window beneath, over the whole screen, with the focus.
  ASSERT_TRUE(x->open_input_window());
  request_annotation();
  auto overlay = overlay_x11_wait(
      xvfb_->display_name(), kOverlayTitle,
      [](const auto& w) { return w.viewable && w.width == 1920 && w.height == 1080 && w.x == 0 && w.y == 0; },
      kOverlayMapLimit);
  ASSERT_TRUE(overlay.has_value()) << "no overlay over the monitor";
  EXPECT_EQ(overlay->depth, 32);

  const std::string hints = overlay_x11_output("xprop -display " + shell_quote(xvfb_->display_name()) + " -id " +
                                               std::to_string(overlay->id) + " WM_HINTS _NET_WM_STATE 2>/dev/null");
  EXPECT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;

  // A click at its centre lands on the window beneath. The empty input shape
  // is set on the main thread after the window is mapped, so a click may come
  // before it: clicked again for up to 10 s, a click that never gets through
  // fails. The program's main window (centred) may be raised over everything
  // again as its page boots: it is sent to the bottom and the test's window
  // kept directly below the overlay, so nothing else lies over the centre.
  std::optional<kestrune::testing::InputEventSeen> seen;
  for (int attempt = 0; attempt < 10 && (!seen || seen->type != kestrune::testing::InputEventSeen::Type::ButtonDown);
       ++attempt) {
    if (auto main_window = overlay_x11_window(xvfb_->display_name(), "Kestrune")) {
      overlay_x11_lower(xvfb_->display_name(), main_window->id);
    }
    overlay_x11_restack_below(xvfb_->display_name(), x->input_window(), overlay->id);
    x->fake_motion(960, 540);
    x->fake_button(1, true);
    x->fake_button(1, false);
    x->sync();
    seen.reset();
    for (int i = 0; i < 4 && (!seen || seen->type != kestrune::testing::InputEventSeen::Type::ButtonDown); ++i) {
      auto next = x->next_input_event(1s);
      if (!next) break;
      seen = next;
    }
  }
  ASSERT_TRUE(seen.has_value()) << "the click did not reach the window beneath; the windows in the root's order:\n"
                                 << overlay_x11_output("xwininfo -display " + shell_quote(xvfb_->display_name()) +
                                                       " -root -children 2>/dev/null");
  EXPECT_EQ(seen->type, kestrune::testing::InputEventSeen::Type::ButtonDown);
  EXPECT_EQ(seen->button, 1u);
}

TEST_F(OverlayX11, WithoutACompositingManagerItStaysClosed) {
  Child app = start_app();
  ASSERT_TRUE(overlay_x11_wait(xvfb_->display_name(), "Kestrune", [](const auto& w) { return w.viewable; },
                               kOverlayMapLimit));
  std::vector<std::string> seen;
  request_annotation();
  ASSERT_TRUE(overlay_wait_line(app, seen, kNoCompositorLog, kOverlayMapLimit));
  std::this_thread::sleep_for(1500ms);  // two refreshes later
  EXPECT_FALSE(overlay_x11_window(xvfb_->display_name(), kOverlayTitle).has_value());
  (void)overlay_wait_line(app, seen, "never printed", 500ms);
  std::size_t lines = 0;
  for (const auto& l : seen) lines += l.find(kNoCompositorLog) != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace kestrune::app::annot

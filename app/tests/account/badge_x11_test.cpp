// The agent badge on a real X server: the GTK shell on a private Xvfb with a
// primary monitor, xdotool reading the badge's geometry, XTest clicks at its
// centre that reach the window below it while the badge lets clicks through
// and the badge itself while a UI task runs; then the same corner under
// openbox.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "app/account/badge.hpp"
#include "app/i18n/tr.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/capability.hpp"
#include "app/tests/support/real_shell.hpp"
#include "app/tests/support/xdotool.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"

namespace kestrune::app::account::badge {
namespace {

using namespace std::chrono_literals;

bool badge_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// "x,y wxh" of a window as xdotool reads it.
std::string geometry_of(const std::string& display, const std::string& id) {
  const std::string g = app::testing::xdotool(display, "getwindowgeometry --shell " + id);
  auto value = [&](const std::string& key) {
    const auto at = g.find(key + "=");
    if (at == std::string::npos) return std::string("?");
    const auto end = g.find('\n', at);
    return g.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  };
  return value("X") + "," + value("Y") + " " + value("WIDTH") + "x" + value("HEIGHT");
}

TEST(BadgeX11, SitsInTheCornerAndLetsClicksThroughUnlessAUiTaskRuns) {
  for (const char* p : {"openbox", "xdotool"}) {
    if (!kestrune::testing::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  auto& real = app::testing::real_shell();
  if (!real.shell) GTEST_SKIP() << real.missing;
  static bool ran = false;
  if (std::exchange(ran, true)) GTEST_SKIP() << "the shell's loop runs once per process";
  platform::webview::Shell& gtk = *real.shell;
  const std::string display = real.server->display_name();
  auto x = kestrune::testing::XClient::connect(display);
  ASSERT_TRUE(x);
  ASSERT_TRUE(x->has_xtest());
  ASSERT_TRUE(x->set_monitors({{"MAIN", 0, 0, x->screen_width(), x->screen_height(), true}}));
  const int right = x->screen_width();
  const int bottom = x->screen_height();
  // The window below the badge (and every other), reporting the clicks it gets.
  ASSERT_TRUE(x->open_input_window());
  x->lower_window(x->input_window());

  // The last window's end would end the shell's loop; this one outlives the badge.
  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 200, .height = 100});
  ASSERT_TRUE(main) << main.error();
  shell::Bridge bridge{gtk, shell::command_authority(), "0123456789abcdef0123456789abcdef"};
  shell::AppHandle app;
  app.shell = &gtk;
  app.bridge = &bridge;
  Badge badge;
  std::atomic<bool> ui{false};
  badge.set_ui_task_status([&] {
    core::json::Value v;
    if (ui) v = core::json::Value::object();
    return v;
  });
  kestrune::testing::Child wm;

  std::thread driver([&] {
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    std::string id;
    auto shows = [&](int x_from_right, int y_from_bottom, const std::string& size) {
      return badge_wait([&] {
        id = app::testing::xdotool(display, "search --onlyvisible --name \"" + std::string(i18n::tr(kBadgeTitleKey)) + "\"");
        return !id.empty() && geometry_of(display, id) == std::to_string(right - x_from_right) + "," +
                                                               std::to_string(bottom - y_from_bottom) + " " + size;
      });
    };
    // Button 1 at (cx, cy), then button 3 where only the window below is: the
    // first button that window sees.
    auto first_button_below = [&](int cx, int cy) -> unsigned {
      x->fake_motion(cx, cy);
      x->fake_button(1, true);
      x->fake_button(1, false);
      x->fake_motion(50, bottom - 50);
      x->fake_button(3, true);
      x->fake_button(3, false);
      auto seen = x->next_input_event(10s);
      unsigned button = seen ? seen->button : 0;
      // Whatever else came of the two clicks.
      for (int i = 0; i < 4 && seen && !(seen->button == 3 && seen->type == kestrune::testing::InputEventSeen::Type::ButtonUp);
           ++i) {
        seen = x->next_input_event(10s);
      }
      return button;
    };
    // The input shape follows the window's size and mode a little later (a window
    // manager's frame takes it from the window in turn): the first button the
    // window below sees, clicked again until it is `want` or 10 s have passed.
    auto settles_to = [&](int cx, int cy, unsigned want) {
      unsigned got = 0;
      badge_wait([&] { return (got = first_button_below(cx, cy)) == want; }, 10s);
      return got;
    };
    ASSERT_TRUE(badge_wait([&] { return gtk.primary_monitor().has_value(); })) << "the primary monitor is not seen";
    post_mode(app, BadgeMode::Working, badge);
    ASSERT_TRUE(shows(54, 54, "44x44")) << geometry_of(display, id);
    EXPECT_EQ(settles_to(right - 32, bottom - 32, 1u), 1u) << "the small badge lets the click through";

    ui = true;
    post_mode(app, BadgeMode::Working, badge);
    ASSERT_TRUE(shows(330, 74, "320x64")) << geometry_of(display, id);
    EXPECT_EQ(settles_to(right - 170, bottom - 42, 3u), 3u) << "the wide badge takes the click";

    // Under a window manager, opened again: the same corner.
    post_mode(app, BadgeMode::Hidden, badge);
    ASSERT_TRUE(badge_wait([&] { return !gtk.window(kBadgeLabel); }));
    wm = kestrune::testing::Child::spawn({"openbox", "--sm-disable"},
                                         {"DISPLAY=" + display, "HOME=" + real.home.path().string()},
                                         (real.home.path() / "openbox.log").string());
    ASSERT_TRUE(badge_wait([&] { return x->selection_owner("WM_S0") != 0; })) << "openbox did not take the screen";
    ui = false;
    post_mode(app, BadgeMode::Stopped, badge);
    ASSERT_TRUE(shows(54, 54, "44x44")) << geometry_of(display, id);
    EXPECT_EQ(settles_to(right - 32, bottom - 32, 1u), 1u) << "under openbox the small badge lets the click through";
    ui = true;
    post_mode(app, BadgeMode::Working, badge);
    ASSERT_TRUE(shows(330, 74, "320x64")) << geometry_of(display, id);
    EXPECT_EQ(settles_to(right - 170, bottom - 42, 3u), 3u) << "under openbox the wide badge takes the click";

    post_mode(app, BadgeMode::Hidden, badge);
    EXPECT_TRUE(badge_wait([&] { return !gtk.window(kBadgeLabel); }));
  });
  gtk.run();
  driver.join();
  (void)(*main)->destroy();
}

}  // namespace
}  // namespace kestrune::app::account::badge

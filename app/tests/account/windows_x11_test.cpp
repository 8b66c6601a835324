// The agent's window tasks on a private X server: under openbox with
// titled test windows (some owned by a copy of a program named
// kestrune-test-app), xdotool as the independent reader of the focus; and
// on a server without a window manager, where activation falls back to the
// core protocol.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "app/tests/support/xdotool.hpp"
#include "app/account/windows.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/capture.hpp"

namespace kestrune::app::account::windows {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;
using kestrune::testing::Child;
using kestrune::testing::XClient;
using kestrune::testing::Xvfb;

// Windows given this pid stand for a program whose name cannot be read: the listing then shows
// them as "PID 2147483632". The number still fits a signed 32-bit pid, whose largest value is
// 2147483647.
constexpr long kUnreadablePid = 2147483632;  // above any pid_max

// Polls with a 20 ms pause, because the window manager and the started programs work in their own
// time. The condition is tested before the clock, so one that already holds succeeds even with a
// limit of zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Members are destroyed in reverse order, so xvfb is declared first and goes last, after
// everything that uses its display.
struct Server {
  std::unique_ptr<Xvfb> xvfb;
  std::unique_ptr<XClient> client;
  std::unique_ptr<platform::desktop_windows::DesktopWindows> windows;
  std::unique_ptr<platform::capture::DisplaySystem> displays;
  Child wm;
  // Lends raw pointers into this object, so the result must not outlive the Server.
  Desktop desktop() const { return Desktop{windows.get(), displays.get(), {}}; }
  const std::string& name() const { return xvfb->display_name(); }
};

// One server for the file: the cases run in one process, each on its own windows.
class WindowTasksX11 : public ::testing::Test {
 protected:
  // Any step that fails writes its reason to skip_ and returns with server_ still null; what was
  // started so far goes with the local Server. A non-null server_ therefore means that every step
  // below succeeded.
  static void SetUpTestSuite() {
    for (const char* p : {"openbox", "xdotool"}) {
      if (!kestrune::testing::have_program(p)) {
        skip_ = std::string(p) + " is not installed";
        return;
      }
    }
    auto xvfb = Xvfb::start({.width = 2560, .height = 720});
    if (!xvfb) {
      skip_ = xvfb.error();
      return;
    }
    auto s = std::make_unique<Server>();
    s->xvfb = std::move(*xvfb);
    s->client = XClient::connect(s->name());
    // Held by the static pointer and not by the local Server, so TearDownTestSuite frees it even
    // when a later step gives up.
    dir_ = new kestrune::testing::ShortTempDir();
    const std::string home = dir_->path().string();
    // With HOME in the temporary directory openbox looks for a personal configuration there and
    // not in the developer's home. --sm-disable keeps it from connecting to a session manager.
    s->wm = Child::spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + s->name(), "HOME=" + home}, home + "/openbox.log");
    // By convention a window manager owns the selection WM_S0 while it manages screen 0. The
    // client is tested first, so the lambda does not run on a null connection.
    if (!s->client || !wait_until([&] { return s->client->selection_owner("WM_S0") != 0; })) {
      skip_ = "openbox did not take the screen";
      return;
    }
    // Two monitors of 1280 x 720 fill the 2560 x 720 screen side by side. A window at x = 100 is
    // thus on display 1 and one at x = 1500 on display 2, which the listing case relies on.
    s->client->set_monitors({{"LEFT", 0, 0, 1280, 720, true}, {"RIGHT", 1280, 0, 1280, 720, false}});
    s->windows = platform::desktop_windows::x11_desktop_windows(s->name());
    s->displays = platform::capture::x11_display_system(s->name());
    // The screen is taken before the window manager has started: a window
    // mapped that early can stay unmanaged. Ready once a probe is listed.
    bool ready = false;
    // Each round maps a fresh probe, since one that was mapped too early may stay unmanaged
    // however long it is waited for. Fifteen rounds of two seconds bound the wait to about half a
    // minute.
    for (int attempt = 0; attempt < 15 && !ready; ++attempt) {
      const unsigned long probe = s->client->create_window(0, 0, 10, 10, {.title = "probe", .mapped = false});
      // Mapped without --sync, unlike the windows of the cases: the wait below has its own limit
      // and judges by the listing.
      app::testing::xdotool(s->name(), "windowmap " + std::to_string(probe));
      ready = wait_until(
          [&] {
            auto l = s->windows->list(16);
            // A failed listing counts as not ready yet and is tried again.
            return l && std::any_of(l->begin(), l->end(), [&](const auto& w) { return w.handle == probe; });
          },
          2s);
      // Destroyed after success as well, so that no probe turns up in the exact lists the cases
      // compare.
      s->client->destroy_window(probe);
    }
    if (!ready) {
      skip_ = "openbox did not manage a window";
      return;
    }
    // A copy of a real program under the name its windows are listed with.
    const std::string app = home + "/kestrune-test-app";
    std::filesystem::copy_file("/bin/sleep", app);
    std::filesystem::permissions(app, std::filesystem::perms::owner_all);
    // The process opens no window itself. The cases put its pid on windows of the test's own
    // client, so it has to be running for as long as they look up its name.
    app_ = new Child(Child::spawn({app, "600"}, {}, home + "/app.log"));
    server_ = s.release();
  }
  // Also runs after a setup that gave up, where deleting the null pointers does nothing. The
  // directory goes last because the copied program and the logs lie in it.
  static void TearDownTestSuite() {
    delete app_;
    delete server_;
    delete dir_;
    app_ = nullptr;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the body of the case from running, but TearDown is still called, hence
    // its test for a null server_.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }
  void TearDown() override {
    if (!server_) return;
    for (unsigned long w : made_) server_->client->destroy_window(w);
    // The destroy requests have to reach the server before the next case lists windows, or
    // leftovers could appear in it.
    server_->client->sync();
  }

  // Kept where the case puts it; mapped by xdotool, which waits until the window manager has shown it.
  unsigned long window(int x, int y, const std::string& title, long pid) {
    // The window is created unmapped so that the mapping is left to xdotool. user_position asks
    // the window manager to keep the given place, on which the expected display numbers depend.
    const unsigned long w = server_->client->create_window(
        x, y, 200, 150, {.title = title, .mapped = false, .pid = pid, .user_position = true});
    if (w == 0) return 0;
    // Recorded before the mapping, so TearDown removes the window even if xdotool fails.
    made_.push_back(w);
    app::testing::xdotool(server_->name(), "windowmap --sync " + std::to_string(w));
    return w;
  }
  // The id as decimal text, to be compared with std::to_string of a window. It is read without the
  // code under test.
  std::string active() { return app::testing::xdotool(server_->name(), "getactivewindow"); }
  // Goes through list_windows, the code under test, and wants the exact title. A failed listing
  // and a missing title both give nullopt.
  std::optional<WindowEntry> find(const std::string& title) {
    auto list = list_windows(server_->desktop());
    if (!list) return std::nullopt;
    for (auto& w : *list) {
      if (w.title == title) return w;
    }
    return std::nullopt;
  }

  // The statics are shared by the cases; made_ is not, because gtest builds a new fixture object
  // for each case.
  static inline std::string skip_;
  static inline Server* server_ = nullptr;
  static inline Child* app_ = nullptr;
  static inline kestrune::testing::ShortTempDir* dir_ = nullptr;
  std::vector<unsigned long> made_;
};

TEST_F(WindowTasksX11, ListsAppsFocusAndDisplaysAsTheWindowManagerHasThem) {
  const long pid = app_->pid();
  // Made by hand, since window() always gives a title.
  const unsigned long untitled = server_->client->create_window(50, 50, 100, 100, {.mapped = false});
  ASSERT_NE(untitled, 0u);
  made_.push_back(untitled);  // no title: not listed
  app::testing::xdotool(server_->name(), "windowmap --sync " + std::to_string(untitled));
  window(300, 300, "Notes", kUnreadablePid);
  const unsigned long one = window(100, 100, "Editor one", pid);
  // The window manager focuses the window mapped last.
  const unsigned long two = window(1500, 200, "Editor two", pid);
  ASSERT_NE(one, 0u);
  // Focus follows the mapping with a delay; listing at once could still find the earlier window
  // focused.
  ASSERT_TRUE(wait_until([&] { return active() == std::to_string(two); }));

  auto list = list_windows(server_->desktop());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> seen;
  for (const auto& w : *list) {
    // Flattening an entry to app|title|focus|display lets one comparison check the fields and the
    // order together.
    seen.push_back(w.app + "|" + w.title + "|" + (w.focused ? "focused" : "-") + "|" +
                   (w.display ? std::to_string(*w.display) : "none"));
  }
  // The order is the reverse of the mapping, topmost window first. x = 1500 lies past the 1280
  // pixels of the left monitor, hence display 2 for "Editor two".
  EXPECT_EQ(seen, (std::vector<std::string>{"kestrune-test-app|Editor two|focused|2", "kestrune-test-app|Editor one|-|1",
                                            "PID 2147483632|Notes|-|1"}));
  auto focused = focused_window(server_->desktop());
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(focused->to_text(), R"({"app":"kestrune-test-app","title":"Editor two"})");

  // The focused window of the application is the one brought forward, whatever the name's case and blanks.
  auto activated = activate_app("  KESTRUNE-test-APP ", server_->desktop());
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_EQ(activated->to_text(), R"({"text":"Activated kestrune-test-app."})");
  EXPECT_EQ(active(), std::to_string(two));

  auto missing = activate_app("Paint", server_->desktop());
  ASSERT_FALSE(missing);
  // The application with two windows is named once. "PID 2147483632" comes first although its
  // window is last in the listing, so the names do not follow the stacking order.
  EXPECT_EQ(missing.error(),
            "No open window of the application \"Paint\". Open it first. The applications with a window: PID "
            "2147483632, kestrune-test-app.");
}

TEST_F(WindowTasksX11, FocusWindowRestoresAMinimisedWindowAndMakesItActive) {
  const unsigned long one = window(100, 100, "Report \"draft\"", app_->pid());
  const unsigned long two = window(400, 100, "Other", app_->pid());
  ASSERT_NE(two, 0u);
  ASSERT_TRUE(wait_until([&] { return active() == std::to_string(two); }));
  // xdotool prints nothing when it succeeds, so any text here is an error message.
  ASSERT_EQ(app::testing::xdotool(server_->name(), "windowminimize --sync " + std::to_string(one)), "");
  ASSERT_TRUE(find("Report \"draft\"")) << "a minimised window is listed";

  json::Value args = json::Value::object();
  // Blanks at the ends and another case must not matter, while the quotes belong to the title and
  // have to match.
  args.set("title", "  report \"DRAFT\" ");
  auto focused = focus_window(args, server_->desktop());
  ASSERT_TRUE(focused) << focused.error();
  // The quotes inside the title are escaped in the text itself: it reads Focused "Report
  // \"draft\"" of kestrune-test-app.
  EXPECT_EQ(*focused->find("text"),
            json::Value("Focused \"Report \\\"draft\\\"\" of kestrune-test-app. Take a new screenshot before using "
                        "coordinates."));
  // The returned entry describes the window after the activation, not as it was found, minimised
  // and without focus.
  EXPECT_EQ(*focused->find("window")->find("focused"), json::Value(true));
  EXPECT_EQ(active(), std::to_string(one));
  EXPECT_NE(app::testing::xdotool(server_->name(), "search --onlyvisible --name Report"), "") << "the window is shown again";

  // A window that went between the listing and the activation.
  auto gone = find("Other");
  ASSERT_TRUE(gone);
  server_->client->destroy_window(two);
  server_->client->sync();
  // Taken off the list so that TearDown does not destroy the same id twice.
  std::erase(made_, two);
  auto closed = activate_window(*gone, server_->desktop());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), kWindowClosedText);
}

TEST_F(WindowTasksX11, OpenAddressStartsTheOpenerWithTheAddressAlone) {
  window(100, 100, "Browser window", app_->pid());
  const std::string bin = dir_->path().string() + "/bin";
  const std::string record = dir_->path().string() + "/opened";
  std::filesystem::create_directories(bin);
  kestrune::testing::write_file(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + record + ".tmp && mv " +
                                                       record + ".tmp " + record + "\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  // Copied into a string first, because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);

  // The blank and the semicolon would show if a shell or a split at blanks came between: the
  // opener would get more than one argument or a shortened address.
  const std::string address = "https://example.test/a b?q=1;touch /tmp/x";
  // PATH belongs to the whole process, so it is put back right after this call, before an
  // assertion can leave the case.
  auto opened = open_address(address, std::string("Kestrune-Test-App "), server_->desktop());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The reply repeats the name as it was given, with its trailing blank, hence the space before
  // the full stop.
  EXPECT_EQ(*opened->find("text"), json::Value("Opened the address in Kestrune-Test-App ."));
  // The opener may still be running when open_address returns.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(kestrune::testing::read_file(record), "1|" + address);

  auto refused = open_address(address, std::string("Paint"), server_->desktop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No open window of the application \"Paint\". Open it first.");
}

// Without a window manager: the root's children are the windows, and
// activation raises and focuses through the core protocol.
TEST(WindowTasksNoWindowManager, FallbackActivationAndTheListLimit) {
  if (!kestrune::testing::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  auto xvfb = Xvfb::start({.width = 1280, .height = 720});
  if (!xvfb) GTEST_SKIP() << xvfb.error();
  const std::string name = (*xvfb)->display_name();
  auto client = XClient::connect(name);
  ASSERT_TRUE(client);
  auto windows = platform::desktop_windows::x11_desktop_windows(name);
  auto displays = platform::capture::x11_display_system(name);
  // Borrows both objects, which therefore have to live to the end of the case.
  const Desktop desktop{windows.get(), displays.get(), {}};

  // Created before beta and so below it in the stacking order; being first in the list later
  // proves that it was raised.
  const unsigned long a = client->create_window(10, 10, 100, 100, {.title = "alpha"});
  const unsigned long b = client->create_window(200, 10, 100, 100, {.title = "beta"});
  ASSERT_NE(b, 0u);
  json::Value args = json::Value::object();
  args.set("title", "ALPHA");
  auto focused = focus_window(args, desktop);
  ASSERT_TRUE(focused) << focused.error();
  // Reads the input focus from the X server. getactivewindow would need a property that a window
  // manager maintains, and none runs here.
  EXPECT_EQ(app::testing::xdotool(name, "getwindowfocus"), std::to_string(a));
  auto list = list_windows(desktop);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().title, "alpha") << "raised: top of the stacking order first";
  EXPECT_TRUE(list->front().focused);
  EXPECT_FALSE(list->back().focused);
  EXPECT_EQ(list->back().display, 1u) << "one monitor: display 1";

  // With alpha and beta this makes 300 windows. They have titles because untitled windows are left
  // out of the listing.
  for (int i = 0; i < 298; ++i) client->create_window(i % 50, i % 40, 20, 20, {.title = "w" + std::to_string(i)});
  list = list_windows(desktop);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), kMaxWindows);
  // The same arguments worked with two windows. Once the listing reaches its limit the call
  // refuses, since a title may be missing from it or have an unseen double.
  auto limited = focus_window(args, desktop);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), kLimitText);
}

}  // namespace
}  // namespace kestrune::app::account::windows

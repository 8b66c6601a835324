// The real program on a private X server: the main window, the page's own
// start, the safety net, the close rule, the second launch and its deep link,
// the start without a tray host; and the bridge (a command round trip, a
// window by label, events) through the test harness program.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/deep_link.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/start.hpp"
#include "common/testing/child.hpp"
#include "common/testing/process.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::Child;
using kestrune::testing::shell_quote;

const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/app/";
// Bounds for a loaded machine (several web engines starting side by side);
// how fast the window comes is not what these tests measure.
constexpr auto kMapLimit = 30s;
constexpr auto kRemapLimit = 10s;

std::string command_output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// From xwininfo, as a user would look: nothing when no window has the name.
std::optional<WindowInfo> window_named(const std::string& display, const std::string& name) {
  std::string out = command_output("xwininfo -display " + shell_quote(display) + " -name " + shell_quote(name) + " 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("Window id: (0x[0-9a-f]+)"))) return std::nullopt;
  WindowInfo w;
  w.id = std::stoul(m[1], nullptr, 16);
  if (std::regex_search(out, m, std::regex("Width: ([0-9]+)"))) w.width = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex("Height: ([0-9]+)"))) w.height = std::stoi(m[1]);
  w.viewable = out.find("Map State: IsViewable") != std::string::npos;
  return w;
}

// Polls xwininfo until `ok` holds or the limit passes.
std::optional<WindowInfo> wait_window(const std::string& display, const std::string& name,
                                      const std::function<bool(const WindowInfo&)>& ok, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<WindowInfo> last;
  do {
    last = window_named(display, name);
    if (last && ok(*last)) return last;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

class ShellX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestrune::testing::have_program("xwininfo")) GTEST_SKIP() << "xwininfo is not installed";
    auto server = kestrune::testing::Xvfb::start({.width = 1920, .height = 1080});
    if (!server) GTEST_SKIP() << server.error();
    xvfb_ = std::move(*server);
    home_ = home_dir_.path().string();
  }

  // One of the programs in app/, its standard output read line by line.
  Child start(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{kBin + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child::spawn_reading(argv, env(), (home_dir_.path() / (program + ".err")).string());
  }
  std::vector<std::string> env() const {
    // The web engine keeps local storage under XDG_DATA_HOME: each test gets its own.
    return {"DISPLAY=" + xvfb_->display_name(), "KESTRUNE_HOME=" + home_, "KESTRUNE_NO_ELEVATE=1", "NO_COLOR=1",
            "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home_ + "/no-bus", "XDG_DATA_HOME=" + home_ + "/data-home"};
  }

  // Reads lines into `seen` until one contains every part, or the limit passes.
  bool wait_line(Child& c, std::vector<std::string>& seen, const std::vector<std::string>& parts,
                 std::chrono::milliseconds limit) {
    auto has = [&](const std::string& line) {
      for (const auto& p : parts) {
        if (line.find(p) == std::string::npos) return false;
      }
      return true;
    };
    for (const auto& l : seen) {
      if (has(l)) return true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = c.read_line(left);
      if (!line) return false;
      seen.push_back(*line);
      if (has(*line)) return true;
    }
  }
  static std::size_t count_lines(const std::vector<std::string>& seen, const std::string& part) {
    std::size_t n = 0;
    for (const auto& l : seen) n += l.find(part) != std::string::npos;
    return n;
  }
  static std::string dump(const std::vector<std::string>& seen) {
    std::string out;
    for (const auto& l : seen) out += l + "\n";
    return out;
  }

  std::unique_ptr<kestrune::testing::Xvfb> xvfb_;
  kestrune::testing::ShortTempDir home_dir_;
  std::string home_;
};

TEST_F(ShellX11, MapsTheUndecoratedMainWindowAndLogsThePageLoads) {
  Child app = start("kestrune");
  ASSERT_TRUE(app.running());
  auto main = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kMapLimit);
  ASSERT_TRUE(main.has_value()) << "the main window was not mapped";
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 780);
  // No native frame: the window asks for no decorations (motif hints, decorations flag 0).
  std::string hints = command_output("xprop -display " + shell_quote(xvfb_->display_name()) + " -id " +
                                     std::to_string(main->id) + " _MOTIF_WM_HINTS 2>/dev/null");
  EXPECT_NE(hints.find("0x2, 0x0, 0x0"), std::string::npos) << hints;

  std::vector<std::string> seen;
  EXPECT_TRUE(wait_line(app, seen, {std::string(shell::kPageLoad), "window=main", "event=started"}, kRemapLimit)) << dump(seen);
  EXPECT_TRUE(wait_line(app, seen, {std::string(shell::kPageLoad), "window=main", "event=finished"}, kRemapLimit)) << dump(seen);
  // No tray host here: one line, and the program goes on.
  EXPECT_EQ(count_lines(seen, std::string(shell::kNoTrayHost)), 1u) << dump(seen);
  EXPECT_TRUE(app.running());
}

TEST_F(ShellX11, APageThatNeverShowsItsWindowGetsTheSafetyNetOnce) {
  Child app = start("kestrune-noboot");
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_line(app, seen, {std::string(shell::kSafetyNetShows)}, kMapLimit)) << dump(seen);
  auto main = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kRemapLimit);
  EXPECT_TRUE(main.has_value());
  // Nothing else says it again while the program keeps running.
  (void)wait_line(app, seen, {"never printed"}, 2s);
  EXPECT_EQ(count_lines(seen, std::string(shell::kSafetyNetShows)), 1u) << dump(seen);
}

TEST_F(ShellX11, WithATrayACloseRequestHidesAndASecondLaunchShowsAgainWithItsDeepLink) {
  // This test is the tray host: it holds the XEmbed tray selection.
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  ASSERT_TRUE(x->own_selection("_NET_SYSTEM_TRAY_S0"));
  Child app = start("kestrune");
  auto main = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kMapLimit);
  ASSERT_TRUE(main.has_value());
  // The page shows its window as it boots: a close before it has loaded could be undone by that show.
  std::vector<std::string> booted;
  ASSERT_TRUE(wait_line(app, booted, {std::string(shell::kPageLoad), "window=main", "event=finished"}, kRemapLimit))
      << dump(booted);
  // Both forms of a link, each after a close that hides the window.
  for (const std::string link : {"kestrune://connect/123456789", "kestrune:connect/987654321"}) {
    SCOPED_TRACE(link);
    // The tray is on by default: the window hides and the program stays. The
    // page's own show as it boots may still come after its load has finished
    // and undo a hide made before it, so the close is asked again until the
    // window stays hidden.
    bool hidden = false;
    for (auto until = std::chrono::steady_clock::now() + kRemapLimit; !hidden && std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(x->request_close(main->id));
      hidden = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return !w.viewable; }, 2s)
                   .has_value();
    }
    ASSERT_TRUE(hidden) << "the close request did not hide the window";
    EXPECT_TRUE(app.running());

    Child second = start("kestrune", {link});
    EXPECT_TRUE(second.wait_exit(kRemapLimit));
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kRemapLimit))
        << "the second launch did not map the window again";
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_line(app, seen, {std::string(deep_link::kReceived), "source=second-launch", "kind=connect"}, kRemapLimit))
        << dump(seen);
    EXPECT_EQ(count_lines(seen, std::string(deep_link::kIgnored)), 0u) << dump(seen);
  }
}

// Without a tray host there is no way back to a hidden window, so a close
// request ends the program (as with the tray switched off); so does SIGTERM.
TEST_F(ShellX11, WithoutATrayACloseRequestOrSigtermEndsTheProgramCleanly) {
  const std::string socket = home_ + "/runtime/kestrune/show.sock";
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  {
    Child app = start("kestrune");
    auto main = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kMapLimit);
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(std::filesystem::exists(socket));
    // The window maps before the tray's set-up step has found no tray host;
    // the close is asked once it has.
    std::vector<std::string> seen;
    ASSERT_TRUE(wait_line(app, seen, {std::string(shell::kNoTrayHost)}, kMapLimit)) << dump(seen);
    ASSERT_TRUE(x->request_close(main->id));
    ASSERT_TRUE(app.wait_exit(kRemapLimit)) << "the program went on without a window";
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
  {
    Child app = start("kestrune");
    ASSERT_TRUE(wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kMapLimit));
    EXPECT_TRUE(std::filesystem::exists(socket));
    app.stop();
    EXPECT_EQ(app.exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

TEST_F(ShellX11, TheBridgeAnswersCommandsOpensWindowsByLabelAndCarriesEvents) {
  Child app = start("kestrune-shell-harness");
  std::vector<std::string> seen;
  // show → set_focus → ui_log: three calls in turn, each answered.
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=main", "boot: the page showed the window"}, kMapLimit)) << dump(seen);
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", "boot: the page showed the window"}, kMapLimit)) << dump(seen);
  auto files = wait_window(xvfb_->display_name(), "Kestrune files", [](const WindowInfo& w) { return w.viewable; }, kRemapLimit);
  EXPECT_TRUE(files.has_value());
  // The role global arrived intact, quote and line break included.
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", R"(files global {\"id\":7,\"peer\":\"Office \\\"PC\\\"\\n\"})"},
                        kRemapLimit))
      << dump(seen);
  // An event the page emitted reached the native listener and the page's own subscription.
  EXPECT_TRUE(wait_line(app, seen, {"native listener heard harness-ping"}, kRemapLimit)) << dump(seen);
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", "heard harness-ping 5"}, kRemapLimit)) << dump(seen);
  // Half an emoji reads as U+FFFD, and the call is answered.
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", "cut \xEF\xBF\xBD"}, kRemapLimit)) << dump(seen);
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", "the cut text was answered"}, kRemapLimit)) << dump(seen);
  // A call over the limit is answered with it.
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=files-7", "the large call was refused: " + std::string(shell::kMessageTooLarge)},
                        kMapLimit))
      << dump(seen);
  // The built pages ran in the web engine without an error their layout reported.
  EXPECT_EQ(count_lines(seen, "uncaught: "), 0u) << dump(seen);
  EXPECT_EQ(count_lines(seen, "unhandled rejection: "), 0u) << dump(seen);
}

// The page draws the main window's frame: its chrome asks the real command
// for the button layout (the default here), and its own close button goes
// through the shell's close rule (with a tray host, the window hides).
TEST_F(ShellX11, TheChromeDrawsTheDefaultWindowButtonsAndItsCloseButtonHidesTheWindow) {
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  ASSERT_TRUE(x->own_selection("_NET_SYSTEM_TRAY_S0"));
  Child app = start("kestrune-shell-harness");
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_line(app, seen, {"ui_log", "window=main", "boot: the page showed the window"}, kMapLimit)) << dump(seen);
  ASSERT_TRUE(wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kRemapLimit));
  kestrune::testing::write_file(home_ + "/close-button.request", "");
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=main", "window buttons: right=minimize,maximize,close close=Close"}, kMapLimit))
      << dump(seen);
  EXPECT_TRUE(wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return !w.viewable; }, kRemapLimit))
      << "the page's close button did not hide the window";
  EXPECT_TRUE(app.running());
}

// The theme store in the web engine: a choice stored by one window reaches
// the other, and the stored choice outlives the program.
TEST_F(ShellX11, AStoredThemeReachesTheOtherWindowAndOutlivesTheProgram) {
  std::vector<std::string> seen;
  {
    Child app = start("kestrune-shell-harness");
    ASSERT_TRUE(wait_line(app, seen, {"window=main", "theme probe: main boot data-theme light stored null"}, kMapLimit))
        << dump(seen);
    ASSERT_TRUE(wait_line(app, seen, {"window=files-7", "theme probe: files-7 listening"}, kMapLimit)) << dump(seen);
    ASSERT_TRUE(wait_line(app, seen, {"window=main", "theme probe: main stored dark"}, kRemapLimit)) << dump(seen);
    // The event follows two seconds after the write; whichever comes first turns the page dark.
    ASSERT_TRUE(wait_line(app, seen, {"window=files-7", "theme probe: theme-changed true theme dark"}, kRemapLimit))
        << dump(seen);
    ASSERT_TRUE(wait_line(app, seen, {"window=files-7", "theme probe: files-7 data-theme dark"}, 1s)) << dump(seen);
    const bool by_storage = count_lines(seen, "theme probe: storage event dark theme dark") > 0;
    std::size_t dark_at = 0, event_at = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (dark_at == 0 && seen[i].find("files-7 data-theme dark") != std::string::npos) dark_at = i + 1;
      if (event_at == 0 && seen[i].find("theme probe: theme-changed true") != std::string::npos) event_at = i + 1;
    }
    const char* carrier = by_storage && dark_at < event_at ? "the storage event" : "the theme-changed event";
    RecordProperty("theme_carrier", carrier);
    std::printf("the theme reached files-7 by %s\n", carrier);
    EXPECT_EQ(count_lines(seen, "files-7 data-theme "), 1u) << dump(seen);
    app.stop();
  }
  // The next start reads the stored choice before its first report.
  seen.clear();
  Child again = start("kestrune-shell-harness");
  EXPECT_TRUE(wait_line(again, seen, {"window=main", "theme probe: main boot data-theme dark stored dark"}, kMapLimit))
      << dump(seen);
}

TEST_F(ShellX11, TheNativeHandleIsTheToplevelAndOnlyForeignChildrenAreFilled) {
  Child app = start("kestrune-shell-harness");
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_line(app, seen, {"main handle"}, kMapLimit)) << dump(seen);
  auto main = wait_window(xvfb_->display_name(), "Kestrune", [](const WindowInfo& w) { return w.viewable; }, kRemapLimit);
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(wait_line(app, seen, {"main handle", "xid=" + std::to_string(main->id)}, 1s)) << dump(seen);

  // The viewer program's window: a child of the toplevel from another client.
  auto x = kestrune::testing::XClient::connect(xvfb_->display_name());
  ASSERT_TRUE(x);
  unsigned long child = x->create_child_window(main->id, 10, 10);
  ASSERT_NE(child, 0u);
  kestrune::testing::write_file(home_ + "/fill.request", "");
  ASSERT_TRUE(wait_line(app, seen, {"main filled its child windows"}, kRemapLimit)) << dump(seen);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::optional<std::array<int, 4>> g;
  do {
    g = x->geometry(child);
    if (g && (*g)[2] == main->width && (*g)[3] == main->height) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (std::array<int, 4>{0, 0, main->width, main->height}));
}

TEST_F(ShellX11, ARestartRunsTheProgramAgainInTheSameProcessAsTheFirstInstance) {
  Child app = start("kestrune-shell-harness", {"--nofullscreen"});
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_line(app, seen, {"main handle"}, kMapLimit)) << dump(seen);
  kestrune::testing::write_file(home_ + "/restart.request", "");
  // The same process (its output stays ours) starts again and shows its window.
  seen.clear();
  ASSERT_TRUE(wait_line(app, seen, {"Kestrune starting"}, kMapLimit)) << dump(seen);
  EXPECT_TRUE(wait_line(app, seen, {"ui_log", "window=main", "boot: the page showed the window"}, kMapLimit))
      << dump(seen);
  EXPECT_EQ(count_lines(seen, "another Kestrune instance is already running"), 0u) << dump(seen);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace kestrune::app

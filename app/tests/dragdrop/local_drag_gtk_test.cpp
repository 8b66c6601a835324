// The local drag in the real shell window: the button pressed in the window
// with xdotool, the drag started there, the release over our drag protocol
// peer; the peer's request after the release fetches the files, once.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/dragdrop/win/local.hpp"
#include "app/tests/support/real_shell.hpp"
#include "common/testing/child.hpp"
#include "common/testing/x11_client.hpp"
#include "platform/clipboard.hpp"

namespace kestrune::app::dragdrop::win {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrune::testing::Child;
using Clock = std::chrono::steady_clock;

// Bounds each wait on the peer, on xdotool or on a condition, so that a step that never comes
// fails the test rather than hanging it.
constexpr auto kLimit = 30s;

// Polls every 20 ms until the condition holds or kLimit has passed. The tests call it on their
// driver thread, so a condition may read only what is readable from there while the main thread
// runs the shell's loop.
template <class F>
bool eventually(F condition) {
  const auto deadline = Clock::now() + kLimit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The main thread runs the shell's loop while a driver thread plays the user through xdotool. What
// the provider was asked and what the peer printed are compared after both are done.
TEST(LocalDragGtk, TheTargetsRequestAfterTheReleaseFetchesEachItemOnce) {
  KESTRUNE_ON_REAL_SHELL(gtk, x);
  if (!x->has_xtest()) GTEST_SKIP() << "the test X server has no XTest";
  const std::vector<std::string> env = {"DISPLAY=" + app::testing::real_shell().server->display_name()};
  kestrune::testing::ShortTempDir dir;
  const fs::path folder = dir / "clip-00c0ffee";
  // The provider opens its files straight in this folder, and an ofstream makes no directories, so
  // the folder has to be there first.
  fs::create_directories(folder);

  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 400, .height = 300});
  ASSERT_TRUE(main) << main.error();
  // The peer's window is 600 wide from x = 900, clear of the shell's window, which is 400 wide and
  // moved to 0. Of the later pointer steps 300 is over our window, 700 over neither, 1000 and 1100
  // over the peer.
  Child target = Child::spawn_reading({KESTRUNE_XDND_PEER_PROGRAM, "target", "--geometry", "600x600+900+0"}, env,
                                      (dir / "peer.log").string());
  auto ready = target.read_line(kLimit);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);

  // Guards `asked`, since the test does not choose the thread on which the provider is called.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, fs::path>> asked;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<bool> dropped{false};

  // Waits for the command to exit, so its pointer event has been sent before the next step begins;
  // anything but exit code 0 counts as a failure.
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c = Child::spawn(args, env, (dir / "xdotool.log").string());
    return c.wait_exit(kLimit) && c.exit_code() == 0;
  };

  // Filled by the driver and read only after its join, hence no lock.
  std::vector<std::string> lines;
  std::thread driver([&] {
    // A failing ASSERT_TRUE returns from the lambda at once. The destructor ends the loop on that
    // path as well, or gtk.run() would keep the main thread and the test would not finish.
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE((*main)->set_position(0, 0, platform::webview::Units::Physical).ok());
    ASSERT_TRUE((*main)->show().ok());
    const std::uint64_t xid = *(*main)->native_handle();
    // The press at 100,100 has to hit the window, so both the X server's geometry and the shell's
    // own answer are awaited after show().
    ASSERT_TRUE(eventually([&] {
      auto g = x->geometry(xid);
      return g && (*g)[2] > 0 && *(*main)->is_visible();
    }));
    ASSERT_TRUE(xdotool({"mousemove", "100", "100", "mousedown", "1"}));
    // The press comes from another process. The drag is started only once the button reads as
    // down, because a start with the button up does nothing.
    ASSERT_TRUE(eventually([&] { return platform::dragdrop::primary_button_down({}); }));

    local_drag::LocalDragInputs in;
    // fetch_add returns the old value, so adding one gives the counter's new value: from 4 the
    // counter goes to 5 and the key is 5. The drag is current only as long as nobody raises the
    // counter again.
    in.key = local_drag::drag_key().fetch_add(1) + 1;
    in.window = *main;
    in.names = {"one.txt", "two.txt", "three.txt"};
    in.folders = {false, false, false};
    in.provider = [&](std::uint64_t i, const fs::path& p) -> Result<void, std::string> {
      {
        std::scoped_lock lock(mu);
        asked.emplace_back(i, p);
      }
      // The temporary stream is closed at the end of this statement, so the whole file is on disk
      // before success is returned. The text is what the check on the received paths looks for.
      std::ofstream(p) << "item " << i;
      return {};
    };
    in.started = [&] { ++started; };
    in.ended = [&](bool d, local_drag::EndPoint) {
      // Stored before `ended` is raised, so whoever sees the count sees the result that belongs to
      // it.
      dropped = d;
      ++ended;
    };
    in.folder = folder;
    // The start is handed to the loop's thread, as the driver is not the one running the shell.
    // The lambda is mutable so that it can move `in` on into start().
    gtk.run_on_main([in = std::move(in)]() mutable { local_drag::start(std::move(in)); });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    // Over the target and let go there.
    for (const char* px : {"300", "700", "1000", "1100"}) ASSERT_TRUE(xdotool({"mousemove", px, "200"}));
    // Let go only once the target has told the drag it takes it.
    while (auto line = target.read_line(kLimit)) {
      lines.push_back(*line);
      if (*line == "accepted") break;
    }
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    // Collects the peer's lines up to the one that begins with "dropped ", or until read_line
    // gives nothing; the "drop " line with the file list is picked out of them after the loop has
    // ended.
    while (auto line = target.read_line(kLimit)) {
      lines.push_back(*line);
      if (line->rfind("dropped ", 0) == 0) break;
    }
    // Leaving this lambda stops the loop, so the drag's end is awaited first; otherwise its
    // callback might not get to run.
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
  });
  (void)gtk.run();
  driver.join();

  const std::vector<fs::path> planned = {folder / "one.txt", folder / "two.txt", folder / "three.txt"};
  std::vector<std::pair<std::uint64_t, fs::path>> expected;
  // Exactly (0, one.txt), (1, two.txt), (2, three.txt): a second fetch for a repeated request
  // would add entries and break the comparison.
  for (std::uint64_t i = 0; i < 3; ++i) expected.emplace_back(i, planned[i]);
  EXPECT_EQ(asked, expected);
  std::vector<fs::path> got;
  for (const auto& line : lines) {
    // The space in the prefix keeps the "dropped " line out, whose fifth character is a p. The URI
    // list starts right after it, at offset 5.
    if (line.rfind("drop ", 0) != 0) continue;
    auto p = platform::clipboard::paths_from_uri_list(line.substr(5));
    got.insert(got.end(), p.begin(), p.end());
  }
  std::string said;
  for (const auto& line : lines) said += line + "\n";
  EXPECT_EQ(got, planned) << said;
  for (const auto& p : got) {
    std::ifstream in(p);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.rfind("item ", 0), 0u) << p;
  }
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(ended.load(), 1);
  // After a drop the folder stays, while a cancelled drag takes it away, as the Escape test
  // checks.
  EXPECT_TRUE(fs::exists(folder));
}

// Escape over a target that would take the files: nothing is fetched, the
// drag does not drop and its folder goes.
TEST(LocalDragGtk, EscapeFetchesNothing) {
  auto& real = app::testing::real_shell();
  if (!real.shell) GTEST_SKIP() << real.missing;
  static bool ran = false;
  // exchange returns the old flag: false on the first pass, true when the test is repeated in the
  // same process, which is then skipped.
  if (std::exchange(ran, true)) GTEST_SKIP() << "the shell's loop runs once per process";
  platform::webview::Shell& gtk = *real.shell;
  const std::vector<std::string> env = {"DISPLAY=" + real.server->display_name()};
  kestrune::testing::ShortTempDir dir;
  const fs::path folder = dir / "clip-00e5c000";
  fs::create_directories(folder);
  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 400, .height = 300});
  ASSERT_TRUE(main) << main.error();
  Child target = Child::spawn_reading({KESTRUNE_XDND_PEER_PROGRAM, "target", "--geometry", "600x600+900+0"}, env,
                                      (dir / "peer.log").string());
  auto ready = target.read_line(kLimit);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
  std::atomic<int> started{0}, ended{0}, asked{0};
  // Starts as true, so the false expected at the end can only have come from the ended callback.
  std::atomic<bool> dropped{true};
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c = Child::spawn(args, env, (dir / "xdotool.log").string());
    return c.wait_exit(kLimit) && c.exit_code() == 0;
  };
  std::thread driver([&] {
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE((*main)->set_position(0, 0, platform::webview::Units::Physical).ok());
    ASSERT_TRUE((*main)->show().ok());
    ASSERT_TRUE(eventually([&] { return *(*main)->is_visible(); }));
    ASSERT_TRUE(xdotool({"mousemove", "100", "100", "mousedown", "1"}));
    ASSERT_TRUE(eventually([&] { return platform::dragdrop::primary_button_down({}); }));
    local_drag::LocalDragInputs in;
    in.key = local_drag::drag_key().fetch_add(1) + 1;
    in.window = *main;
    in.names = {"a.txt"};
    in.folders = {false};
    in.provider = [&](std::uint64_t, const fs::path&) -> Result<void, std::string> {
      ++asked;
      return {};
    };
    in.started = [&] { ++started; };
    in.ended = [&](bool d, local_drag::EndPoint) {
      dropped = d;
      ++ended;
    };
    in.folder = folder;
    gtk.run_on_main([in = std::move(in)]() mutable { local_drag::start(std::move(in)); });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    for (const char* px : {"300", "1000", "1100"}) ASSERT_TRUE(xdotool({"mousemove", px, "200"}));
    // The loop also ends when read_line gives nothing, and Escape is then sent all the same.
    while (auto line = target.read_line(kLimit)) {
      if (*line == "accepted") break;
    }
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    // Escape has to end the drag by itself: the button is still held here and is let go only after
    // the end has been awaited.
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
  });
  (void)gtk.run();
  driver.join();
  EXPECT_FALSE(dropped.load());
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

// Let go over our own window, on a display at twice the scale: nothing is
// fetched, the folder goes, and the end point is in logical pixels.
TEST(LocalDragGtk, ReleasedOverOurOwnWindowAtTwiceTheScale) {
  ::setenv("GDK_SCALE", "2", 1);
  // GDK reads GDK_SCALE when it opens the display, so the variable has to be set before the shell
  // comes up.
  KESTRUNE_ON_REAL_SHELL(gtk, x);
  if (!x->has_xtest()) GTEST_SKIP() << "the test X server has no XTest";
  const std::vector<std::string> env = {"DISPLAY=" + app::testing::real_shell().server->display_name()};
  kestrune::testing::ShortTempDir dir;
  const fs::path folder = dir / "clip-00beef00";
  fs::create_directories(folder);
  auto main = gtk.open_window(platform::webview::WindowConfig{.label = "main", .width = 400, .height = 300});
  ASSERT_TRUE(main) << main.error();

  std::atomic<int> started{0}, ended{0}, asked{0};
  std::atomic<bool> dropped{true};
  std::mutex mu;
  // Not atomic like the counters, so the callback writes it under the lock; the main thread reads
  // it only after the loop has ended and the driver is joined.
  local_drag::EndPoint point;
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c = Child::spawn(args, env, (dir / "xdotool.log").string());
    return c.wait_exit(kLimit) && c.exit_code() == 0;
  };
  std::thread driver([&] {
    struct EndLoop {
      platform::webview::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE((*main)->set_position(0, 0, platform::webview::Units::Physical).ok());
    ASSERT_TRUE((*main)->show().ok());
    ASSERT_TRUE(eventually([&] { return *(*main)->is_visible(); }));
    // Pointer steps are counted from the inner origin, so a frame around the content shifts
    // neither the press nor the expected end point.
    auto origin = (*main)->inner_position();
    ASSERT_TRUE(origin.ok());
    const int ox = origin->x, oy = origin->y;
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(ox + 40), std::to_string(oy + 100), "mousedown", "1"}));
    ASSERT_TRUE(eventually([&] { return platform::dragdrop::primary_button_down({}); }));
    local_drag::LocalDragInputs in;
    in.key = local_drag::drag_key().fetch_add(1) + 1;
    in.window = *main;
    in.names = {"a.txt"};
    in.folders = {false};
    in.provider = [&](std::uint64_t, const fs::path&) -> Result<void, std::string> {
      ++asked;
      return {};
    };
    in.started = [&] { ++started; };
    in.ended = [&](bool d, local_drag::EndPoint p) {
      std::scoped_lock lock(mu);
      dropped = d;
      point = p;
      ++ended;
    };
    in.folder = folder;
    gtk.run_on_main([in = std::move(in)]() mutable { local_drag::start(std::move(in)); });
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    for (int dx : {120, 200, 300}) ASSERT_TRUE(xdotool({"mousemove", std::to_string(ox + dx), std::to_string(oy + 100)}));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
  });
  (void)gtk.run();
  driver.join();
  EXPECT_FALSE(dropped.load());
  EXPECT_EQ(asked.load(), 0);
  // The last move left the pointer 300 right of and 100 below the inner origin in device pixels;
  // divided by the scale of 2 that is 150, 50.
  EXPECT_EQ(point, (local_drag::EndPoint{std::pair{150.0, 50.0}}));
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace kestrune::app::dragdrop::win

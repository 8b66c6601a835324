// The drag probe and the drop at the pointer against a real X server, with
// our small drag protocol peer as the other program and xdotool as the
// user's hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/clipboard.hpp"
#include "platform/dragdrop.hpp"
// Xlib's macros come after the test framework's headers.
#include <X11/Xlib.h>

namespace kestrune::platform::dragdrop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
namespace fs = std::filesystem;

// Programs start slowly on a loaded machine; every wait ends on its condition.
constexpr auto kLineLimit = 20s;
// Bounds small_windows_become, which returns as soon as the count matches, so only a failing check
// waits this long.
constexpr auto kGoneLimit = 20s;

// Each test gets a display of its own. The code under test reaches it through desktop_, which
// carries just the display name, while x_ is a separate connection used to set the scene and to
// check the pointer from outside.
class DragDropX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server that does not start or has no XTest skips the test; a client that cannot connect to
    // a started server fails it.
    auto s = testing::Xvfb::start({.width = 640, .height = 480});
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    desktop_.display = server_->display_name();
    x_ = testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(x_);
    if (!x_->has_xtest()) GTEST_SKIP() << "the test server has no XTest";
  }

  std::vector<std::string> env() const { return {"DISPLAY=" + server_->display_name()}; }

  // A peer, once it says it is ready.
  Child peer(std::vector<std::string> args) {
    args.insert(args.begin(), KESTRUNE_XDND_PEER_PROGRAM);
    Child c = Child::spawn_reading(args, env(), (dir_ / "peer.log").string());
    auto line = c.read_line(kLineLimit);
    // An EXPECT, because a function that returns a value cannot use ASSERT; the child is handed
    // back even when the ready line did not come.
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << line.value_or("(no line)");
    return c;
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c = Child::spawn(args, env(), (dir_ / "xdotool.log").string());
    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on with its next line.
    ASSERT_TRUE(c.wait_exit(kLineLimit));
    ASSERT_EQ(c.exit_code(), 0);
  }

  // The next line of `c` that starts with `prefix`.
  static std::optional<std::string> line_with(Child& c, const std::string& prefix, std::vector<std::string>* seen = nullptr) {
    // One deadline covers the whole search: each read gets only the time that is left, so a peer
    // that keeps printing other lines cannot stretch the wait. Skipped lines are gone for later
    // calls unless `seen` collects them; the matching line is collected too.
    const auto deadline = Clock::now() + kLineLimit;
    while (Clock::now() < deadline) {
      auto line = c.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return {};
      if (seen) seen->push_back(*line);
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return {};
  }

  // The mapped 32 × 32 windows on the root, as xwininfo lists them.
  int small_windows() {
    Child c = Child::spawn_reading({"xwininfo", "-root", "-tree"}, env(), (dir_ / "xwininfo.log").string());
    int n = 0;
    while (auto line = c.read_line(kLineLimit)) {
      // The leading space and the plus pin the whole size: " 32x32+10+10" counts, "132x32+10+10"
      // does not. Reading to the end before waiting for the exit keeps the child from blocking on
      // a full pipe.
      if (line->find(" 32x32+") != std::string::npos) ++n;
    }
    c.wait_exit(kLineLimit);
    return n;
  }

  // Polls, because a window may go a little after the call that closes it has returned. Each try
  // runs xwininfo afresh.
  bool small_windows_become(int n) {
    const auto deadline = Clock::now() + kGoneLimit;
    while (Clock::now() < deadline) {
      if (small_windows() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path make_file(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the contents are written before
    // the path is handed out.
    std::ofstream(p) << body;
    return p;
  }

  // With the default argument this also checks that button 1 is not left pressed.
  void expect_pointer(int x, int y, bool button_down = false) {
    const auto p = x_->query_pointer();
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_EQ((p.mask & testing::kButton1Mask) != 0, button_down);
  }

  // Members are destroyed in reverse order, so the client x_ goes before the server it is
  // connected to.
  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::XClient> x_;
  testing::ShortTempDir dir_;
  Desktop desktop_;
};

TEST_F(DragDropX11Test, ProbeWithoutADragGivesNothingAndPutsThePointerBack) {
  x_->warp_pointer(200, 150);
  // X keeps requests in order only within one connection, and read_drag does not use this one, so
  // the warp has to be through before the probe starts.
  x_->sync();
  const auto start = Clock::now();
  auto paths = read_drag({.desktop = desktop_});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_TRUE(paths->empty());
  // The whole nudge ran: nobody answered earlier.
  EXPECT_GE(Clock::now() - start, 550ms);
  expect_pointer(200, 150);
  EXPECT_FALSE(probe_live());
  EXPECT_TRUE(small_windows_become(0));
}

TEST_F(DragDropX11Test, ProbeReadsTheFilesOfADragAndRefusesIt) {
  // A space, two-byte UTF-8 letters and a bare percent sign all need escaping in a URI, so equal
  // paths at the end show that nothing was lost or decoded twice.
  const std::vector<fs::path> files = {make_file("a b.txt", "a"), make_file("\xC3\xA9t\xC3\xA9.txt", "b"),
                                       make_file("100%.txt", "c")};
  std::vector<std::string> args = {"source", "--geometry", "100x100+0+0"};
  for (const auto& f : files) args.push_back(f.string());
  Child source = peer(args);
  // The source covers 0 to 99 both ways, so the press at 50,50 lands in it and the move to 300,300
  // carries the held button well outside. No mouseup follows: the drag must still be running when
  // the probe opens.
  xdotool({"mousemove", "50", "50", "mousedown", "1", "mousemove", "300", "300"});
  ASSERT_TRUE(line_with(source, "pressed"));

  auto paths = read_drag({.desktop = desktop_});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(*paths, files);
  expect_pointer(300, 300, true);
  // It stays under the pointer, refusing, until stopped.
  EXPECT_TRUE(probe_live());
  EXPECT_EQ(small_windows(), 1);
  // One pixel out and back gives the source motion to react to, yet leaves the pointer where it
  // was.
  xdotool({"mousemove", "301", "300", "mousemove", "300", "300"});
  std::vector<std::string> seen;
  ASSERT_TRUE(line_with(source, "status ", &seen));
  stop();
  EXPECT_FALSE(probe_live());
  EXPECT_TRUE(small_windows_become(0));
  // Released only once the probe's window is gone, so the button does not come up over it.
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(line_with(source, "left", &seen)) << "the source dropped on the probe";
  // Both waits filled `seen`, so the status lines up to "left" are checked, not just the first.
  for (const auto& line : seen) {
    if (line.rfind("status ", 0) == 0) {
      EXPECT_EQ(line, "status 0 None");
    }
  }
}

// More types than the enter message holds: the probe reads the source's list.
TEST_F(DragDropX11Test, ProbeReadsTheTypeListOfASourceWithManyTypes) {
  const fs::path file = make_file("many.txt", "m");
  Child source = peer({"source", "--many-types", "--geometry", "100x100+0+0", file.string()});
  xdotool({"mousemove", "50", "50", "mousedown", "1", "mousemove", "300", "300"});
  ASSERT_TRUE(line_with(source, "pressed"));
  auto paths = read_drag({.desktop = desktop_});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(*paths, std::vector<fs::path>{file});
  // Stopping comes before the release here as well, so that the drag does not end on a live probe.
  stop();
  xdotool({"mouseup", "1"});
}

TEST_F(DragDropX11Test, ProbeOfATextDragAnswersEmptyAtOnce) {
  Child source = peer({"source", "--text", "--geometry", "100x100+0+0", "just words"});
  xdotool({"mousemove", "50", "50", "mousedown", "1", "mousemove", "300", "300"});
  ASSERT_TRUE(line_with(source, "pressed"));
  // With a long nudge, only the target's own answer ends it early.
  const auto start = Clock::now();
  auto paths = read_drag({.desktop = desktop_, .nudge_limit = 30s});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_TRUE(paths->empty());
  EXPECT_LT(Clock::now() - start, 25s);
  expect_pointer(300, 300, true);
  // Unlike after a drag of files, no probe stays behind, so this test needs no stop().
  EXPECT_FALSE(probe_live());
  EXPECT_TRUE(small_windows_become(0));
  xdotool({"mouseup", "1"});
}

TEST_F(DragDropX11Test, ASecondProbeClosesTheFirst) {
  const fs::path file = make_file("one.txt", "1");
  Child source = peer({"source", "--geometry", "100x100+0+0", file.string()});
  xdotool({"mousemove", "50", "50", "mousedown", "1", "mousemove", "300", "300"});
  ASSERT_TRUE(line_with(source, "pressed"));
  // The same drag is held through both rounds with no stop() between them, so the second probe
  // opens while the first is live. One window left, not two, shows that the first was closed.
  for (int i = 0; i < 2; ++i) {
    auto paths = read_drag({.desktop = desktop_});
    ASSERT_TRUE(paths.ok()) << paths.error();
    EXPECT_EQ(*paths, std::vector<fs::path>{file}) << "probe " << i;
  }
  EXPECT_TRUE(small_windows_become(1));
  stop();
  EXPECT_TRUE(small_windows_become(0));
  xdotool({"mouseup", "1"});
}

TEST_F(DragDropX11Test, ALateReadyReportLeavesTheSlotEmpty) {
  // The report is held back for 1 s but awaited for only 100 ms, so the call gives up first;
  // self_close then limits how long the late window can live.
  auto paths = read_drag({.desktop = desktop_, .ready_limit = 100ms, .self_close = 2s, .ready_delay = 1s});
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error(), kProbeDidNotOpen);
  EXPECT_FALSE(probe_live());
  // The late window closes on its own clock; stop cannot reach it.
  stop();
  EXPECT_TRUE(small_windows_become(0));
}

TEST_F(DragDropX11Test, DropOnATargetGivesItTheFiles) {
  const std::vector<fs::path> files = {make_file("x y.txt", "x"), make_file("z\xE2\x82\xAC.bin", "z")};
  Child target = peer({"target"});
  x_->warp_pointer(150, 120);
  x_->sync();
  auto report = drop_paths(files, {.desktop = desktop_});
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_TRUE(report->dropped);
  EXPECT_EQ(report->outcome, "drop");
  EXPECT_EQ(report->effect, "copy");
  EXPECT_EQ(report->last, "copy");
  EXPECT_GT(report->feedback, 0u);
  EXPECT_FALSE(report->error);
  std::vector<std::string> seen;
  ASSERT_TRUE(line_with(target, "dropped ", &seen));
  std::vector<std::string> uris;
  for (const auto& line : seen) {
    // "dropped 1" does not match here: its fifth character is a p, not the space. What follows the
    // five characters is parsed as a URI list, so decoded paths are compared, in order.
    if (line.rfind("drop ", 0) == 0) uris.push_back(line.substr(5));
  }
  std::vector<fs::path> got;
  for (const auto& u : uris) {
    auto p = clipboard::paths_from_uri_list(u);
    got.insert(got.end(), p.begin(), p.end());
  }
  EXPECT_EQ(got, files);
  expect_pointer(150, 120);
  EXPECT_TRUE(small_windows_become(0));
}

TEST_F(DragDropX11Test, DropsThatDoNotLand) {
  const std::vector<fs::path> files = {make_file("f.txt", "f")};
  enum class Under { RefusingTarget, BareRoot, OwnWindow };
  for (const Under under : {Under::RefusingTarget, Under::BareRoot, Under::OwnWindow}) {
    SCOPED_TRACE(static_cast<int>(under));
    Child target;
    unsigned long own = 0;
    if (under == Under::RefusingTarget) target = peer({"target", "--refuse"});
    // The window fills the whole 640 × 480 screen and carries this process's id, so the pointer at
    // 320,240 is over a window of our own.
    if (under == Under::OwnWindow) {
      own = x_->create_window(0, 0, 640, 480, {.title = "ours"});
      ASSERT_NE(own, 0u);
      x_->set_window_pid(own, getpid());
      x_->sync();
    }
    x_->warp_pointer(320, 240);
    x_->sync();
    auto report = drop_paths(files, {.desktop = desktop_});
    // A drop that lands nowhere is still an ok result; only the report says that nothing was
    // dropped.
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_FALSE(report->dropped);
    EXPECT_EQ(report->outcome, "cancel");
    EXPECT_EQ(report->effect, "none");
    expect_pointer(320, 240);
    if (own) x_->destroy_window(own);
    // In two of the three cases `target` never started a program, so stop() is also called on a
    // default Child.
    target.stop();
  }
  // Nothing at all to drop moves nothing.
  auto none = drop_paths({}, {.desktop = desktop_});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->dropped);
}

TEST_F(DragDropX11Test, TwoDropsAtOnceRunOneAfterTheOther) {
  const fs::path a = make_file("a.txt", "a");
  const fs::path b = make_file("b.txt", "b");
  Child target = peer({"target"});
  x_->warp_pointer(100, 100);
  x_->sync();
  std::optional<Result<DropReport, std::string>> first, second;
  std::thread t([&] { first = drop_paths({a}, {.desktop = desktop_}); });
  second = drop_paths({b}, {.desktop = desktop_});
  // Joined before the ASSERTs: one that returned earlier would destroy a running thread, which
  // ends the process. It also makes `first` ready to read.
  t.join();
  ASSERT_TRUE(first && first->ok());
  ASSERT_TRUE(second && second->ok());
  EXPECT_TRUE((*first)->dropped);
  EXPECT_TRUE((*second)->dropped);
  // Each drop came whole before the next began.
  std::vector<std::string> seen;
  ASSERT_TRUE(line_with(target, "dropped ", &seen));
  ASSERT_TRUE(line_with(target, "dropped ", &seen));
  std::vector<std::string> order;
  for (const auto& line : seen) {
    if (line.rfind("drop ", 0) == 0 || line.rfind("dropped ", 0) == 0) order.push_back(line);
  }
  // Expected is drop, dropped, drop, dropped. Mixed drops would put a "drop " line at index 1.
  // Which file came first is left open, since either thread may win.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[1], "dropped 1");
  EXPECT_EQ(order[3], "dropped 1");
  expect_pointer(100, 100);
}

TEST_F(DragDropX11Test, ADragWhoseNudgeCannotStartEndsCleanly) {
  Child target = peer({"target"});
  x_->warp_pointer(50, 60);
  x_->sync();
  auto report = drop_paths({make_file("n.txt", "n")}, {.desktop = desktop_, .fail_nudge_start = true});
  // A drag that cannot start is an error, unlike one that starts and is cancelled. The pointer and
  // the windows must be restored on this path too.
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), kDragDidNotStart);
  expect_pointer(50, 60);
  EXPECT_TRUE(small_windows_become(0));
}

TEST_F(DragDropX11Test, PointerHelpers) {
  x_->warp_pointer(10, 20);
  x_->sync();
  // The fallback Point{} differs from 10,20, so a missing position fails the check.
  EXPECT_EQ(pointer_position(desktop_).value_or(Point{}), (Point{10, 20}));
  EXPECT_FALSE(primary_button_down(desktop_));
  EXPECT_TRUE(send_primary_button(desktop_, true));
  EXPECT_TRUE(primary_button_down(desktop_));
  EXPECT_TRUE(send_primary_button(desktop_, false));
  EXPECT_FALSE(primary_button_down(desktop_));
  restore_pointer(desktop_, {30, 40});
  expect_pointer(30, 40);

  // The fallback is the opposite of the expected answer, here and below, so an empty result cannot
  // pass.
  EXPECT_EQ(pointer_over_own_window(desktop_).value_or(true), false);
  // The window covers the pointer at 30,40 and stays put; only its process id changes between the
  // two checks, so the id alone decides the answer.
  const auto other = x_->create_window(0, 0, 100, 100, {});
  x_->set_window_pid(other, getpid() + 1);
  x_->sync();
  EXPECT_EQ(pointer_over_own_window(desktop_).value_or(true), false);
  x_->set_window_pid(other, getpid());
  x_->sync();
  EXPECT_EQ(pointer_over_own_window(desktop_).value_or(false), true);

  // A swapped mouse: the primary button is physical button 3.
  ::Display* d = XOpenDisplay(server_->display_name().c_str());
  ASSERT_NE(d, nullptr);
  unsigned char map[32];
  const int n = XGetPointerMapping(d, map, sizeof map);
  ASSERT_GE(n, 3);
  // Entry i holds the logical button of physical button i + 1: 1,2,3 becomes 3,2,1, which puts
  // logical button 1 on physical button 3. The swap needs the three entries checked above.
  std::swap(map[0], map[2]);
  // The server answers MappingBusy while a button to be remapped is down, so the release above has
  // to come first.
  ASSERT_EQ(XSetPointerMapping(d, map, n), MappingSuccess);
  XCloseDisplay(d);
  EXPECT_TRUE(send_primary_button(desktop_, true));
  const auto p = x_->query_pointer();
  // The mask shows logical buttons. A press sent as physical button 1 would now count as button 3
  // and leave this bit clear.
  EXPECT_NE(p.mask & testing::kButton1Mask, 0u);
  EXPECT_TRUE(primary_button_down(desktop_));
  EXPECT_TRUE(send_primary_button(desktop_, false));
  EXPECT_FALSE(primary_button_down(desktop_));
}

}  // namespace
}  // namespace kestrune::platform::dragdrop

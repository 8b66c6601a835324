// Files dragged from another program onto the real shell window: the answer
// the drag's source gets follows whether the page takes drops at that moment
// (status without accept and a finish without success when it does not), and
// the page hears the drop only when the source was told it was taken.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/webview.hpp"

namespace kestrune::platform::webview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wv = platform::webview;
using kestrune::testing::Child;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;

template <class F>
bool eventually(F condition) {
  const auto deadline = Clock::now() + kLimit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One drag: whether the page takes drops at the first position, at the
// second, and when the button goes up; what the source hears then.
struct DragCase {
  const char* name;
  bool first = false;
  bool second = false;
  bool release = false;
  const char* first_status;
  const char* second_status;
  const char* end;
  bool page_drop = false;
};

TEST(WebviewDropGtk, TheSourceHearsADropTakenOnlyWhileThePageTakesDrops) {
  auto server = kestrune::testing::Xvfb::start({.width = 1024, .height = 768});
  if (!server) GTEST_SKIP() << server.error();
  kestrune::testing::ShortTempDir dir;
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The web engine keeps its files in the test's folder.
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  set_software_painting(true);
  auto x = kestrune::testing::XClient::connect((*server)->display_name());
  ASSERT_TRUE(x);
  if (!x->has_xtest()) GTEST_SKIP() << "the test X server has no XTest";
  auto made = make_system_shell(false);
  ASSERT_TRUE(made) << made.error();
  wv::Shell& gtk = **made;
  const std::vector<std::string> env = {"DISPLAY=" + (*server)->display_name()};
  const fs::path file = dir / "dropped notes.txt";
  std::ofstream(file) << "notes";

  std::atomic<bool> takes{false};
  std::mutex mu;
  std::vector<wv::DragDrop> heard;
  wv::Hooks hooks;
  hooks.drag_drop = [&](const std::string&, const wv::DragDrop& d) {
    std::scoped_lock lock(mu);
    heard.push_back(d);
  };
  hooks.takes_drops = [&](const std::string& label) { return label == "main" && takes.load(); };
  gtk.set_hooks(std::move(hooks));

  auto main = gtk.open_window(wv::WindowConfig{.label = "main", .width = 400, .height = 300});
  ASSERT_TRUE(main) << main.error();
  Child source = Child::spawn_reading({KESTRUNE_XDND_PEER_PROGRAM, "source", "--geometry", "80x80+600+0", file.string()},
                                      env, (dir / "peer.log").string());
  auto ready = source.read_line(kLimit);
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);

  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child c = Child::spawn(args, env, (dir / "xdotool.log").string());
    return c.wait_exit(kLimit) && c.exit_code() == 0;
  };
  // The source's next line that starts with one of `prefixes`.
  std::string said;
  auto next = [&](std::vector<std::string> prefixes) -> std::string {
    while (auto line = source.read_line(kLimit)) {
      said += *line + "\n";
      for (const auto& p : prefixes) {
        if (line->rfind(p, 0) == 0) return *line;
      }
    }
    return "(nothing)";
  };

  const DragCase cases[] = {
      {"the page never takes drops", false, false, false, "status 0 None", "status 0 None", "left", false},
      {"the page's target comes up mid-drag", false, true, true, "status 0 None", "status 1 XdndActionCopy",
       "finished 1 XdndActionCopy", true},
      {"the page's target goes before the release", true, true, false, "status 1 XdndActionCopy",
       "status 1 XdndActionCopy", "finished 0 None", false},
      {"the page's target goes mid-drag", true, false, false, "status 1 XdndActionCopy", "status 0 None", "left",
       false},
  };

  std::thread driver([&] {
    struct EndLoop {
      wv::Shell& s;
      ~EndLoop() { s.exit(0); }
    } end{gtk};
    ASSERT_TRUE((*main)->set_position(0, 0, wv::Units::Physical).ok());
    ASSERT_TRUE((*main)->show().ok());
    const std::uint64_t xid = *(*main)->native_handle();
    ASSERT_TRUE(eventually([&] {
      auto g = x->geometry(xid);
      return g && (*g)[2] > 0 && *(*main)->is_visible();
    }));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      {
        std::scoped_lock lock(mu);
        heard.clear();
      }
      said.clear();
      takes = c.first;
      ASSERT_TRUE(xdotool({"mousemove", "640", "40", "mousedown", "1"}));
      ASSERT_EQ(next({"pressed"}), "pressed");
      ASSERT_TRUE(xdotool({"mousemove", "200", "150"}));
      EXPECT_EQ(next({"status "}), c.first_status) << said;
      takes = c.second;
      ASSERT_TRUE(xdotool({"mousemove", "210", "160"}));
      EXPECT_EQ(next({"status "}), c.second_status) << said;
      takes = c.release;
      ASSERT_TRUE(xdotool({"mouseup", "1"}));
      EXPECT_EQ(next({"finished ", "left"}), c.end) << said;
      // What the page heard has arrived by the time the source has its answer.
      std::scoped_lock lock(mu);
      int drops = 0;
      for (const auto& d : heard) {
        if (d.kind != wv::DragDrop::Kind::Drop) continue;
        ++drops;
        EXPECT_EQ(d.paths, std::vector<std::string>{file.string()});
      }
      EXPECT_EQ(drops, c.page_drop ? 1 : 0) << said;
      // A page that heard the drag begin hears it end.
      const bool entered = std::any_of(heard.begin(), heard.end(),
                                       [](const wv::DragDrop& d) { return d.kind == wv::DragDrop::Kind::Enter; });
      if (entered && !c.page_drop) {
        EXPECT_EQ(heard.back().kind, wv::DragDrop::Kind::Leave) << said;
      }
    }
  });
  (void)gtk.run();
  driver.join();
}

}  // namespace
}  // namespace kestrune::platform::webview

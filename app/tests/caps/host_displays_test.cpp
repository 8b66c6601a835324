// The host display list and the monitor rectangle of a display, on a
// private X server with monitors set as `xrandr --setmonitor` sets them.

#include <gtest/gtest.h>

#include "app/caps/family_choice.hpp"
#include "app/caps/host_displays.hpp"
#include "app/caps/stream_caps_reply.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::caps {
namespace {

namespace log = core::log;

// Gives each test an X server of its own, so the monitors one test sets cannot be seen by another
// or by the desktop of the machine.
class HostDisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = kestrune::testing::Xvfb::start({.width = 1280, .height = 800});
    // A machine that cannot start the server skips the test. The skip leaves SetUp at once, so the
    // body does not run with the null pointers below.
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(server).value();
    client_ = kestrune::testing::XClient::connect(server_->display_name());
    ASSERT_TRUE(client_);
    system_ = platform::capture::x11_display_system(server_->display_name());
  }
  std::vector<DisplayInfo> displays() {
    const std::string name = server_->display_name();
    // The modes are asked of the same private server as the displays, by passing its name along
    // with each monitor.
    return host_displays(*system_, [name](std::string_view monitor) { return display_modes(monitor, name); });
  }

  // Members are destroyed in reverse order, so the server has to be declared first: the client and
  // the display system then go away before it does.
  std::unique_ptr<kestrune::testing::Xvfb> server_;
  std::unique_ptr<kestrune::testing::XClient> client_;
  std::unique_ptr<platform::capture::DisplaySystem> system_;
};

// A fresh server counts as one screen that is primary and not virtual.
TEST_F(HostDisplaysTest, TheScreenWithItsSizePrimaryFlagAndModes) {
  log::CaptureSink logs;
  const auto list = displays();
  ASSERT_EQ(list.size(), 1u) << logs.dump();
  const auto& d = list[0];
  EXPECT_EQ(d.idx, 0u);
  EXPECT_FALSE(d.name.empty());
  EXPECT_EQ(d.width, 1280u);
  EXPECT_EQ(d.height, 800u);
  EXPECT_TRUE(d.primary);
  EXPECT_FALSE(d.virtual_screen);
  ASSERT_FALSE(d.modes.empty());
  EXPECT_LE(d.modes.size(), core::service::wire::kMaxDisplayModes);
  // The current size must be one of the offered modes.
  EXPECT_NE(std::find(d.modes.begin(), d.modes.end(), SizePair{1280, 800}), d.modes.end());
  // Modes run from the largest area to the smallest, without equal neighbours. Different shapes of
  // the same area may follow each other. The products are taken in 64 bits so that large sizes
  // cannot overflow.
  for (std::size_t i = 1; i < d.modes.size(); ++i) {
    EXPECT_NE(d.modes[i], d.modes[i - 1]);
    EXPECT_GE(std::uint64_t{d.modes[i - 1].first} * d.modes[i - 1].second,
              std::uint64_t{d.modes[i].first} * d.modes[i].second);
  }
  EXPECT_TRUE(logs.contains(log::Level::Info, kProcessTarget, kHostDisplaysLog, {{"count", "1"}})) << logs.dump();
}

TEST_F(HostDisplaysTest, MonitorRectangleByNameElseThePrimary) {
  // RIGHT starts at y 100 and is 700 high, so its rectangle cannot be mistaken for that of the
  // primary LEFT.
  ASSERT_TRUE(client_->set_monitors({{"LEFT", 0, 0, 640, 800, true}, {"RIGHT", 640, 100, 640, 700, false}}));
  const auto list = displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "RIGHT");
  EXPECT_FALSE(list[1].primary);
  EXPECT_TRUE(list[1].modes.empty());  // a monitor without outputs has no modes
  // The monitor list is passed as a callable that may fail, which lets the same lookup run on a
  // real server or on fixed results.
  const MonitorList monitors = [this] { return shell_monitors(*system_); };
  EXPECT_EQ(display_monitor_rect(1, list, monitors), (MonitorRect{640, 100, 640, 700}));
  EXPECT_EQ(display_monitor_rect(0, list, monitors), (MonitorRect{0, 0, 640, 800}));
  // An index no display has, or a monitor list that failed.
  EXPECT_EQ(display_monitor_rect(7, list, monitors), (MonitorRect{0, 0, 640, 800}));
  // The stream start's rectangle of a display, by capture index.
  EXPECT_EQ(display_rect(1, *system_), (capture::dxgi::ScreenRect{640, 100, 640, 700}));
  // Unlike display_monitor_rect, display_rect does not fall back to the primary monitor: an index
  // without a display gives no rectangle.
  EXPECT_EQ(display_rect(2, *system_), std::nullopt);
  const MonitorList failing = [] { return Result<std::vector<ShellMonitor>, std::string>(Err(std::string("no"))); };
  // When the list itself fails there is no primary monitor to fall back to either, so the result
  // is empty.
  EXPECT_EQ(display_monitor_rect(1, list, failing), std::nullopt);
}

TEST(MonitorRectTest, NamesMatchWithoutTheDevicePrefix) {
  // The sizes here are 10 by 10 on purpose: a rectangle taken from the display entry and not from
  // the matching monitor would show at once.
  const std::vector<DisplayInfo> list = {{0, "DISPLAY1", 10, 10, true, {}, false},
                                         {1, "DISPLAY2", 10, 10, false, {}, false}};
  const MonitorList monitors = [] {
    return Result<std::vector<ShellMonitor>, std::string>(std::vector<ShellMonitor>{
        {std::nullopt, {5, 5, 1, 1}, false},
        {std::string("\\\\.\\\\\\.\\DISPLAY2"), {1920, 0, 1280, 1024}, false},
        {std::string("\\\\.\\DISPLAY1"), {0, 0, 1920, 1080}, true}});
  };
  // DISPLAY2's monitor name carries the device prefix twice, and it still matches, so the prefix
  // is removed repeatedly.
  EXPECT_EQ(display_monitor_rect(1, list, monitors), (MonitorRect{1920, 0, 1280, 1024}));
  // The fallback goes by the primary flag and not by position: the primary monitor is last in the
  // list, behind one without a name.
  EXPECT_EQ(display_monitor_rect(9, list, monitors), (MonitorRect{0, 0, 1920, 1080}));
  // No displays at all (no outputs): the primary monitor.
  EXPECT_EQ(display_monitor_rect(0, {}, monitors), (MonitorRect{0, 0, 1920, 1080}));
}

// A window walk of given facts.
class Facts final : public platform::capture::WindowSystem {
 public:
  explicit Facts(std::vector<platform::capture::WindowFacts> f) : facts_(std::move(f)) {}
  bool is_window(platform::capture::WindowHandle) override { return true; }
  Result<std::unique_ptr<platform::capture::WindowCaptureSession>, platform::capture::Error> start_capture(
      platform::capture::WindowHandle) override {
    return Err(platform::capture::Error{"start_capture", "not here", 0});
  }
  std::vector<platform::capture::WindowFacts> top_level_windows() override { return facts_; }

 private:
  std::vector<platform::capture::WindowFacts> facts_;
};

TEST(WindowListTest, AWindowWhoseSizeCannotBeReadIsLeftOut) {
  using platform::capture::Rect;
  // The first window has no rectangle and the second has a width of zero. Both are dropped, even
  // though they have titles.
  Facts facts({{1, true, false, false, false, std::nullopt, std::string("No size")},
               {2, true, false, false, false, Rect{0, 0, 0, 10}, std::string("Flat")},
               {3, true, false, false, false, Rect{0, 0, 10, 10}, std::string("  Kept \xff")}});
  const auto list = list_top_windows(facts);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hwnd, 3);
  // The leading spaces show that titles are not trimmed. The byte FF is not valid UTF-8 and
  // becomes the replacement character U+FFFD.
  EXPECT_EQ(list[0].title, "  Kept \xEF\xBF\xBD");  // as read, invalid bytes replaced
}

}  // namespace
}  // namespace kestrune::app::caps

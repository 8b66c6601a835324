// What the receive thread says of a stream that does not play, window by
// window, on a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrune-render/stream/play_watch.hpp"

namespace kestrune::render::stream {
namespace {

using namespace std::chrono_literals;

// The calls made during one window, then the lines and the reason expected when it closes.
struct Window {
  int datagrams = 0;
  int units = 0;
  int filtered = 0;
  std::vector<std::string> lines;
  std::string reason;
};

TEST(PlayWatch, WindowByWindow) {
  const platform::IpAddress sender = platform::IpAddress::v4(192, 0, 2, 7);
  // The silence line comes once per stop. The fifth window still has no unit, yet reports only the
  // filter, as the stop was told in the third. Units in the sixth window end that stop, so the
  // seventh reports silence again, after the filter line.
  const std::vector<Window> windows = {
      {10, 0, 0, {"no access unit from 10 datagrams in 3 s"}, "no access unit from 10 datagrams in 3 s"},
      {40, 3, 0, {}, ""},
      // Stopped: said once, then quiet while it stays stopped.
      {0, 0, 0, {"no access unit from 0 datagrams in 3 s"}, "no access unit from 0 datagrams in 3 s"},
      {0, 0, 0, {}, ""},
      {0, 0, 5,
       {"5 datagrams from 192.0.2.7 dropped by the source filter"},
       "5 datagrams from 192.0.2.7 dropped by the source filter"},
      {30, 2, 7, {"7 datagrams from 192.0.2.7 dropped by the source filter"},
       "7 datagrams from 192.0.2.7 dropped by the source filter"},
      {0, 0, 9,
       {"9 datagrams from 192.0.2.7 dropped by the source filter", "no access unit from 0 datagrams in 3 s"},
       "9 datagrams from 192.0.2.7 dropped by the source filter"},
  };
  platform::MonoTime now{100s};
  PlayWatch watch(now);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    const Window& w = windows[i];
    for (int n = 0; n < w.datagrams; ++n) watch.on_datagram();
    for (int n = 0; n < w.units; ++n) watch.on_unit();
    for (int n = 0; n < w.filtered; ++n) watch.on_filtered(sender);
    // This early tick must also leave the counts alone, since the tick that closes the window
    // still expects all of them, such as the 10 datagrams of the first row.
    EXPECT_TRUE(watch.tick(now + 2999ms).lines.empty()) << "nothing before the window ends";
    now += kPlayWatchWindow;
    const WatchWord word = watch.tick(now);
    EXPECT_EQ(word.lines, w.lines);
    // With two lines in a window the reason is the filter's; with none it is empty.
    EXPECT_EQ(word.reason, w.reason);
  }
}

}  // namespace
}  // namespace kestrune::render::stream

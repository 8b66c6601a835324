// The viewer program as a real child process on a private Xvfb, in a test
// parent window, with ffmpeg as the sending peer over RTP on 127.0.0.1:
// what it says on standard output, where its child window goes, what the
// window shows (read back with ffmpeg's x11grab), and what it survives.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-render/stream/diagnostics.hpp"
#include "kestrune-render/win/program.hpp"
#include "kestrune-render/win/status_lines.hpp"
#include "kestrune-render/win/viewer_main.hpp"
#include "platform/udp.hpp"
#include "support/test_windows.hpp"

namespace kestrune::render::win {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::shell_quote;
using Geometry = testing::TestWindows::Geometry;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Pictures are compared at this size in grey.
constexpr int kCmpW = 160;
constexpr int kCmpH = 90;

// A sender's start on a busy machine (ffmpeg loads its libraries and sets
// up its encoder) can take many seconds before its first datagram.
constexpr auto kFirstPicture = std::chrono::milliseconds(40'000);

const std::string kViewer = std::string(KESTRUNE_BINARY_DIR) + "/kestrune-render/kestrune-render";

// Waits for `done`, polling, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ViewerOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ::signal(SIGPIPE, SIG_IGN);
    auto server = testing::Xvfb::start({.width = 1920, .height = 1080});
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(*server);
    windows_ = testing::TestWindows::connect(server_->display_name());
    ASSERT_NE(windows_, nullptr);
    client_ = testing::XClient::connect(server_->display_name());
    ASSERT_NE(client_, nullptr);
    dir_ = testing::scratch_dir(std::string("viewer-x-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    port_ = testing::free_rtp_port();
    ASSERT_NE(port_, 0);
    testing::write_file(dir_ + "/stream.sdp", "v=0\nc=IN IP4 127.0.0.1\nm=video " + std::to_string(port_) +
                                                  " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    parent_ = windows_->create_parent(kWidth, kHeight);
  }
  void TearDown() override {
    sender_.stop();
    viewer_.stop();
  }

  std::vector<std::string> env() const { return {"DISPLAY=" + server_->display_name()}; }

  void start_viewer(std::uint64_t wid) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(wid));
    viewer_ = testing::Child::spawn_talking(
        {kViewer, dir_ + "/stream.sdp", "--wid", hex, "--mode", "game", "--pace", "on"}, env(), dir_ + "/viewer.err");
    ASSERT_TRUE(viewer_.running());
  }
  // The viewer's child window once it is in the parent.
  std::uint64_t child() {
    std::uint64_t found = 0;
    eventually([&] {
      for (std::uint64_t w : windows_->children(parent_)) {
        if (windows_->window_class(w) == kChildClass) found = w;
      }
      return found != 0;
    });
    return found;
  }
  // A key picture every second, as a host that answers the viewer's
  // "vidsink-needkey" sends one: after a drop on a busy machine the viewer
  // waits for it, and the encoder's default of one in 250 pictures would
  // leave it without a picture for 8 s.
  void start_sender(const std::string& size = "1280x720", const std::string& preset = "medium") {
    ASSERT_TRUE(eventually([&] { return testing::udp_port_bound(port_); })) << "the viewer never bound its port";
    sender_ = testing::Child::spawn(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
         "testsrc2=size=" + size + ":rate=30", "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency", "-g", "30",
         "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port_) + "?pkt_size=1200"},
        {}, dir_ + "/ffmpeg.log");
    ASSERT_TRUE(sender_.running());
  }
  // The next status line that starts with `prefix`, skipping others.
  std::optional<std::string> line_starting(std::string_view prefix, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = viewer_.read_line(left);
      if (!l) return std::nullopt;
      seen_.push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
  }
  // Plays until the first statistics line.
  void start_playing() {
    start_viewer(parent_);
    start_sender();
    ASSERT_EQ(line_starting(kVidsinkDec, kFirstPicture), kVidsinkDec) << errors();
    ASSERT_EQ(line_starting("vidsink-dims", kFirstPicture), "vidsink-dims 1280x720") << errors();
    ASSERT_TRUE(line_starting(kVidsinkFps).has_value()) << errors();
  }
  std::string errors() const { return read_file(dir_ + "/viewer.err") + read_file(dir_ + "/ffmpeg.log"); }

  // A grey picture of the root's area at kCmpW × kCmpH, through x11grab.
  std::vector<std::uint8_t> grab(int x, int y, int w, int h) {
    const std::string out = dir_ + "/grab.raw";
    const int rc = testing::run_shell(
        "timeout 30 ffmpeg -hide_banner -loglevel error -nostdin -y -f x11grab -draw_mouse 0 -video_size " +
        std::to_string(w) + "x" + std::to_string(h) + " -i " + shell_quote(server_->display_name() + "+" +
                                                                         std::to_string(x) + "," + std::to_string(y)) +
        " -frames:v 1 -vf scale=" + std::to_string(kCmpW) + ":" + std::to_string(kCmpH) +
        " -pix_fmt gray -f rawvideo " + shell_quote(out) + " 2>>" + shell_quote(dir_ + "/grab.log"));
    EXPECT_EQ(rc, 0) << read_file(dir_ + "/grab.log");
    const std::string bytes = read_file(out);
    return {bytes.begin(), bytes.end()};
  }
  // The same from the server at once (no program to start, which on a busy
  // machine takes seconds): each kCmpW × kCmpH cell the mean luma of its
  // block. For pictures compared with each other, not with ffmpeg's.
  std::vector<std::uint8_t> read_now(int w, int h) {
    const auto bgra = client_->read_root(0, 0, w, h);
    if (!bgra || bgra->size() != std::size_t(w) * std::size_t(h) * 4) return {};
    std::vector<std::uint8_t> out(std::size_t{kCmpW} * kCmpH);
    const int bw = w / kCmpW;
    const int bh = h / kCmpH;
    for (int cy = 0; cy < kCmpH; ++cy) {
      for (int cx = 0; cx < kCmpW; ++cx) {
        double sum = 0;
        for (int y = cy * bh; y < (cy + 1) * bh; ++y) {
          for (int x = cx * bw; x < (cx + 1) * bw; ++x) {
            const std::size_t i = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
            sum += 0.114 * (*bgra)[i] + 0.587 * (*bgra)[i + 1] + 0.299 * (*bgra)[i + 2];
          }
        }
        out[std::size_t(cy) * kCmpW + std::size_t(cx)] = static_cast<std::uint8_t>(sum / (bw * bh) + 0.5);
      }
    }
    return out;
  }
  // The root's area as a PNG to look at.
  void snap(const std::string& name) {
    (void)testing::run_shell("timeout 30 ffmpeg -hide_banner -loglevel error -nostdin -y -f x11grab -draw_mouse 0 "
                             "-video_size " +
                             std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " +
                             shell_quote(server_->display_name() + "+0,0") + " -frames:v 1 " +
                             shell_quote(dir_ + "/" + name + ".png") + " 2>>" + shell_quote(dir_ + "/grab.log"));
  }
  // The viewer's standard error once a line of it matches, within `limit`.
  std::optional<std::string> error_line(const std::regex& line, std::chrono::milliseconds limit = 15s) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::istringstream in(read_file(dir_ + "/viewer.err"));
          for (std::string l; std::getline(in, l);) {
            if (std::regex_search(l, line)) found = l;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  static double mean_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += std::abs(int{a[i]} - int{b[i]});
    return sum / static_cast<double>(n);
  }

  std::unique_ptr<testing::Xvfb> server_;
  std::unique_ptr<testing::TestWindows> windows_;
  std::unique_ptr<testing::XClient> client_;
  std::string dir_;
  std::uint16_t port_ = 0;
  std::uint64_t parent_ = 0;
  testing::Child viewer_;
  testing::Child sender_;
  std::vector<std::string> seen_;
};

// The real viewer built with the address sanitizer runs a few times slower
// and holds more memory: checks of its rate, of a picture caught in flight
// and of its memory bound do not hold there (its other tests still run).
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_TIMED_UNDER_SANITIZER() \
  GTEST_SKIP() << "rate, picture and memory checks of the real viewer do not hold under the address sanitizer"
#else
#define SKIP_TIMED_UNDER_SANITIZER() (void)0
#endif

// The rate is read from the viewer's own statistics lines, polled for a run
// of windows that shows it: a window in which the machine took the viewer's
// processor away dips, the next catches up with the queued units, and a
// drop waits for the next key picture, so no fixed window is asked to hold
// it. The stream is 640 × 360 (decoded, drawn and sent in a few
// milliseconds a picture), so that a machine busy with other work still
// leaves the viewer and the sender the time that 30 pictures a second take.
TEST_F(ViewerOnX, PlaysTheStreamAtItsRateAndShowsItsPictures) {
  SKIP_TIMED_UNDER_SANITIZER();
  constexpr int kW = 640;
  constexpr int kH = 360;
  windows_->move_resize(parent_, 0, 0, kW, kH);
  start_viewer(parent_);
  const std::uint64_t win = child();
  ASSERT_NE(win, 0u) << errors();
  EXPECT_TRUE(eventually([&] { return windows_->geometry(win) == Geometry{0, 0, kW, kH}; }))
      << "the child fills the parent";
  start_sender("640x360", "ultrafast");
  ASSERT_EQ(line_starting(kVidsinkDec, kFirstPicture), kVidsinkDec) << errors();
  ASSERT_EQ(line_starting("vidsink-dims", kFirstPicture), "vidsink-dims 640x360") << errors();

  // Three windows in a row, each line within 2.5 s of the one before
  // (about one a second), whose mean is the source's 30 a second. The first
  // window starts before the stream and is never counted.
  const std::regex fps_line(R"(vidsink-fps (\d+) 640x360 (\d+\.\d) (\d+\.\d))");
  struct Window {
    int rate;
    std::chrono::steady_clock::duration since_previous;
  };
  std::vector<Window> windows;
  std::vector<int> rates;
  auto previous = std::chrono::steady_clock::now();
  bool held = false;
  const auto until = previous + 40s;
  while (!held && std::chrono::steady_clock::now() < until) {
    auto l = line_starting(kVidsinkFps, 10s);
    ASSERT_TRUE(l.has_value()) << "rates so far " << ::testing::PrintToString(rates) << "\n" << errors();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*l, m, fps_line)) << *l;
    const auto now = std::chrono::steady_clock::now();
    rates.push_back(std::stoi(m[1]));
    if (rates.size() > 1) windows.push_back({rates.back(), now - previous});
    previous = now;
    if (windows.size() < 3) continue;
    const auto last = std::span(windows).last(3);
    const bool spaced = std::all_of(last.begin(), last.end(), [](const Window& w) { return w.since_previous < 2500ms; });
    const double mean = (last[0].rate + last[1].rate + last[2].rate) / 3.0;
    held = spaced && mean >= 25 && mean <= 35;
  }
  std::printf("rates: %s\n", ::testing::PrintToString(rates).c_str());
  EXPECT_TRUE(held) << "no three windows in a row at about 30 a second in 40 s: rates "
                    << ::testing::PrintToString(rates);

  // The window shows a picture of the source: the nearest of its first
  // minute of frames differs little from it.
  const std::vector<std::uint8_t> shot = grab(0, 0, kW, kH);
  ASSERT_EQ(shot.size(), std::size_t{kCmpW} * kCmpH);
  const std::string frames = dir_ + "/source.raw";
  ASSERT_EQ(testing::run_shell("timeout 120 ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                               "testsrc2=size=640x360:rate=30 -frames:v 1800 -vf scale=160:90 -pix_fmt gray "
                               "-f rawvideo " +
                               shell_quote(frames)),
            0);
  const std::string source = read_file(frames);
  const std::size_t n = std::size_t{kCmpW} * kCmpH;
  double best = 255;
  for (std::size_t off = 0; off + n <= source.size(); off += n) {
    best = std::min(best, mean_difference(shot.data(), reinterpret_cast<const std::uint8_t*>(source.data()) + off, n));
  }
  EXPECT_LT(best, 6.0) << "mean grey difference to the nearest source frame";
  const std::vector<std::uint8_t> black(n, 0);
  EXPECT_GT(mean_difference(shot.data(), black.data(), n), 30.0) << "not an empty window";
}

TEST_F(ViewerOnX, FollowsTheParentAndTheViewRectangle) {
  start_playing();
  const std::uint64_t win = child();
  ASSERT_NE(win, 0u);
  windows_->move_resize(parent_, 0, 0, 1600, 900);
  EXPECT_TRUE(eventually([&] { return windows_->geometry(win) == Geometry{0, 0, 1600, 900}; }))
      << "the child follows the parent";
  ASSERT_TRUE(viewer_.write_input("viewrect 10 20 0 100\n"));
  EXPECT_TRUE(eventually([&] { return windows_->geometry(win) == Geometry{-1, -1, 1, 1}; }));
  ASSERT_TRUE(viewer_.write_input("viewrect 10 x 20 640 360\n"));
  EXPECT_TRUE(eventually([&] { return windows_->geometry(win) == Geometry{10, 20, 640, 360}; }));
  // The rectangle is never emptied again: the parent no longer moves it.
  windows_->move_resize(parent_, 0, 0, 1280, 720);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(windows_->geometry(win), (Geometry{10, 20, 640, 360}));
  EXPECT_TRUE(line_starting(kVidsinkFps, 5s).has_value()) << "still playing";
}

TEST_F(ViewerOnX, ClicksAskToEngageAndEngagedHidesThePointer) {
  start_playing();
  const std::uint64_t win = child();
  ASSERT_NE(win, 0u);
  windows_->click(300, 200);
  windows_->click(310, 210);
  EXPECT_EQ(line_starting(kOvEngage, 5s), kOvEngage);
  EXPECT_EQ(line_starting(kOvEngage, 5s), kOvEngage);

  windows_->move_pointer(640, 360);
  EXPECT_FALSE(windows_->pointer_invisible()) << "the arrow before engaging";
  ASSERT_TRUE(viewer_.write_input("engaged on\n"));
  EXPECT_TRUE(eventually([&] { return windows_->pointer_invisible(); })) << "hidden while engaged";
  ASSERT_TRUE(viewer_.write_input("engaged yes\n"));
  EXPECT_TRUE(eventually([&] { return !windows_->pointer_invisible(); })) << "the arrow again";
}

TEST_F(ViewerOnX, PlaysOnWhenStandardInputCloses) {
  start_playing();
  viewer_.close_input();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(line_starting(kVidsinkFps, 5s).has_value()) << errors();
  EXPECT_TRUE(viewer_.running());
}

TEST_F(ViewerOnX, AStoppedSenderShowsTheStoppedPanelOverTheLastPicture) {
  start_playing();
  sender_.stop();
  // Until 3 s have passed the last picture stands alone.
  std::this_thread::sleep_for(500ms);
  const auto still = read_now(kWidth, kHeight);
  ASSERT_EQ(still.size(), std::size_t{kCmpW} * kCmpH);
  auto region = [&](const std::vector<std::uint8_t>& p, int x0, int y0, int x1, int y1) {
    std::vector<std::uint8_t> out;
    for (int y = y0; y < y1; ++y) out.insert(out.end(), p.begin() + y * kCmpW + x0, p.begin() + y * kCmpW + x1);
    return out;
  };
  // The panel sits in the middle; the corners keep the picture. It comes
  // 3 s after the last picture, later when the machine is busy.
  const auto mid_a = region(still, 60, 38, 100, 52);
  std::vector<std::uint8_t> stopped;
  std::vector<std::uint8_t> mid_b;
  eventually([&] {
    stopped = read_now(kWidth, kHeight);
    if (stopped.size() != still.size()) return false;
    mid_b = region(stopped, 60, 38, 100, 52);
    return mean_difference(mid_a.data(), mid_b.data(), mid_a.size()) > 10.0;
  });
  ASSERT_EQ(still.size(), stopped.size());
  EXPECT_GT(mean_difference(mid_a.data(), mid_b.data(), mid_a.size()), 10.0) << "the panel is drawn";
  const auto corner_a = region(still, 0, 0, 30, 15);
  const auto corner_b = region(stopped, 0, 0, 30, 15);
  EXPECT_LT(mean_difference(corner_a.data(), corner_b.data(), corner_a.size()), 2.0) << "over the last picture";
}

// Streams that cannot play: the viewer says why on standard error, limited
// to one line a window, and after 3 s without a picture shows the stopped
// panel with that reason over the clear colour.
TEST_F(ViewerOnX, AStreamThatCannotPlaySaysWhyAndShowsTheStoppedPanel) {
  SKIP_TIMED_UNDER_SANITIZER();
  struct Case {
    const char* name;
    std::string sdp;
    std::vector<std::string> encoder;  // empty: no sender
    std::string line;                  // a regular expression for the line that says why
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"hevc-into-h264", "v=0\nc=IN IP4 127.0.0.1\nm=video " + port + " RTP/AVP 96\na=rtpmap:96 H264/90000\n",
       {"-c:v", "libx265", "-x265-params", "log-level=error"},
       R"(^kestrune-render\(win\): no access unit from [1-9][0-9]* datagrams in 3 s$)"},
      {"wildcard-without-filter", "v=0\nc=IN IP4 0.0.0.0\nm=video " + port + " RTP/AVP 96\na=rtpmap:96 H264/90000\n",
       {"-c:v", "libx264", "-tune", "zerolatency"},
       R"(^kestrune-render\(win\): [1-9][0-9]* datagrams from 127\.0\.0\.1 dropped by the source filter$)"},
      {"empty-sdp", "", {}, R"(^kestrune-render\(win\): no access unit from 0 datagrams in 3 s$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir_ + "/stream.sdp", c.sdp);
    testing::write_file(dir_ + "/viewer.err", "");
    auto region = [&](const std::vector<std::uint8_t>& p, int x0, int y0, int x1, int y1) {
      std::vector<std::uint8_t> out;
      for (int y = y0; y < y1; ++y) out.insert(out.end(), p.begin() + y * kCmpW + x0, p.begin() + y * kCmpW + x1);
      return out;
    };
    // The black parent alone, to see when the first pass has drawn.
    const auto bare = region(read_now(kWidth, kHeight), 0, 0, 30, 15);
    ASSERT_EQ(bare.size(), std::size_t{30 * 15});
    const auto started = std::chrono::steady_clock::now();
    start_viewer(parent_);
    ASSERT_NE(child(), 0u) << errors();
    // Once a pass has drawn the clear colour (a busy machine may take a
    // while), the picture before the panel (which needs 3 s).
    std::vector<std::uint8_t> before;
    ASSERT_TRUE(eventually([&] {
      before = read_now(kWidth, kHeight);
      if (before.size() != std::size_t{kCmpW} * kCmpH) return false;
      const auto corner = region(before, 0, 0, 30, 15);
      return mean_difference(corner.data(), bare.data(), corner.size()) > 2.0;
    })) << "the clear colour is never drawn: " << errors();
    if (!c.encoder.empty()) {
      ASSERT_TRUE(eventually([&] { return testing::udp_port_bound(port_); })) << errors();
      std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f",
                                       "lavfi", "-i", "testsrc2=size=1280x720:rate=30"};
      argv.insert(argv.end(), c.encoder.begin(), c.encoder.end());
      argv.insert(argv.end(), {"-f", "rtp", "rtp://127.0.0.1:" + port + "?pkt_size=1200"});
      sender_ = testing::Child::spawn(argv, {}, dir_ + "/ffmpeg.log");
      ASSERT_TRUE(sender_.running());
    }
    const auto said = error_line(std::regex(c.line));
    ASSERT_TRUE(said.has_value()) << errors();
    // The panel is up 3 s after the start; the reason follows the line.
    std::this_thread::sleep_for(500ms);
    const auto stopped = read_now(kWidth, kHeight);
    snap(c.name);
    ASSERT_EQ(stopped.size(), before.size());
    const auto mid_a = region(before, 60, 38, 100, 52);
    const auto mid_b = region(stopped, 60, 38, 100, 52);
    EXPECT_GT(mean_difference(mid_a.data(), mid_b.data(), mid_a.size()), 10.0) << "the panel is drawn";
    const auto corner_a = region(before, 0, 0, 30, 15);
    const auto corner_b = region(stopped, 0, 0, 30, 15);
    EXPECT_LT(mean_difference(corner_a.data(), corner_b.data(), corner_a.size()), 2.0) << "over the clear colour";
    // Said once a window, not per datagram: a window of 3 s each, and one
    // kind of line or two (a window may end with both).
    const std::string err = read_file(dir_ + "/viewer.err");
    const auto windows = (std::chrono::steady_clock::now() - started) / 3s + 1;
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 2 * windows) << err;
    EXPECT_TRUE(viewer_.running());
    sender_.stop();
    viewer_.stop();
  }
}

TEST_F(ViewerOnX, CommandsWrittenAtTheStartTakeEffectInTheFirstPass) {
  start_viewer(parent_);
  ASSERT_TRUE(viewer_.write_input("viewrect 30 40 320 180\n"));
  const std::uint64_t win = child();
  ASSERT_NE(win, 0u) << errors();
  EXPECT_TRUE(eventually([&] { return windows_->geometry(win) == Geometry{30, 40, 320, 180}; }));
  EXPECT_TRUE(viewer_.running());
}

TEST_F(ViewerOnX, AHandleThatIsNoWindowIsFatal) {
  start_viewer(0x7fffff);
  ASSERT_TRUE(viewer_.wait_exit(20s));
  EXPECT_EQ(viewer_.exit_code(), kExitFatal);
  const std::string err = read_file(dir_ + "/viewer.err");
  EXPECT_EQ(err.rfind(stream::diag_line(std::string(kFatal)).substr(0, stream::kDiagPrefix.size() + kFatal.size()), 0),
            0u)
      << err;
  EXPECT_NE(err.find("BadWindow"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ViewerOnX, PlaysOnWhenTheParentGoesAndEndsWhenTheDisplayGoes) {
  SKIP_TIMED_UNDER_SANITIZER();
  start_playing();
  windows_->destroy(parent_);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(line_starting(kVidsinkFps, 5s).has_value()) << errors();
  EXPECT_TRUE(viewer_.running());

  windows_.reset();
  client_.reset();
  server_->stop();
  ASSERT_TRUE(viewer_.wait_exit(20s)) << "a lost display ends the viewer";
  EXPECT_EQ(viewer_.exit_code(), kExitFatal);
  const std::string err = read_file(dir_ + "/viewer.err");
  EXPECT_NE(err.find(stream::diag_line(std::string(kFatal) + "the connection to the X server was lost (0x80004005)")),
            std::string::npos)
      << err;
  // Said once: no device to rebuild is announced for a display that is gone.
  // (A busy machine may have made the viewer fall behind before, with its
  // own lines.)
  EXPECT_EQ(err.find("D3D device removed"), std::string::npos) << err;
  std::istringstream lines(err);
  int fatal = 0;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("fatal: ") != std::string::npos) ++fatal;
    EXPECT_TRUE(l.find("fatal: ") != std::string::npos || l.find("AU backlog overflow") != std::string::npos) << err;
  }
  EXPECT_EQ(fatal, 1) << err;
}

// Resident memory of a process in KiB.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

TEST_F(ViewerOnX, ASenderThatNeverEndsAUnitCannotGrowTheViewerAndTheNextKeyUnitPlays) {
  SKIP_TIMED_UNDER_SANITIZER();
  start_viewer(parent_);
  ASSERT_TRUE(eventually([&] { return testing::udp_port_bound(port_); }));
  auto socket = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(socket.ok());
  const long before = resident_kib(viewer_.pid());
  // 320 MiB of non-key slices in packets that never carry the marker bit,
  // in order, paced so the socket keeps up.
  constexpr std::size_t kPayload = 1400;
  constexpr std::size_t kPackets = 320ull * 1024 * 1024 / kPayload;
  Bytes packet(12 + kPayload, 0x55);
  packet[0] = 0x80;
  packet[1] = 96;  // no marker
  packet[8] = 0x12;
  packet[12] = 0x41;  // NAL type 1
  const platform::IpEndpoint to{platform::IpAddress::loopback_v4(), port_};
  long peak = before;
  for (std::size_t i = 0; i < kPackets; ++i) {
    packet[2] = static_cast<std::uint8_t>(i >> 8);
    packet[3] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE((*socket)->send_to(packet, to).ok());
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
    if (i % 2048 == 0) peak = std::max(peak, resident_kib(viewer_.pid()));
  }
  peak = std::max(peak, resident_kib(viewer_.pid()));
  // At most one unit's limit and the copy of half of it while it grows;
  // without the limit it grows by well over this.
  EXPECT_LT(peak - before, 128 * 1024) << "KiB grown; before " << before << " KiB";
  // A new sender: its first key unit plays.
  start_sender();
  EXPECT_EQ(line_starting("vidsink-dims", kFirstPicture), "vidsink-dims 1280x720") << errors();
}

// A sender of undecodable units (IDR slices of noise that name no known
// picture parameters), 2,000 a second for 3 s: each is a decode error, but
// the log gets at most the limit's lines a second and a summary of the rest,
// not one line per unit.
TEST_F(ViewerOnX, AHostileSenderCannotFloodTheLog) {
  start_viewer(parent_);
  ASSERT_TRUE(eventually([&] { return testing::udp_port_bound(port_); }));
  auto socket = platform::open_udp(platform::IpFamily::V4);
  ASSERT_TRUE(socket.ok());
  constexpr std::size_t kUnits = 6000;
  Bytes packet(12 + 200);
  std::uint32_t noise = 12345;
  const platform::IpEndpoint to{platform::IpAddress::loopback_v4(), port_};
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kUnits; ++i) {
    for (std::size_t b = 13; b < packet.size(); ++b) {
      noise = noise * 1103515245u + 12345u;
      packet[b] = static_cast<std::uint8_t>(noise >> 16);
    }
    packet[0] = 0x80;
    packet[1] = 0x80 | 96;  // marker: each datagram is a unit
    packet[2] = static_cast<std::uint8_t>(i >> 8);
    packet[3] = static_cast<std::uint8_t>(i);
    const std::uint32_t ts = static_cast<std::uint32_t>(i) * 45;
    packet[4] = static_cast<std::uint8_t>(ts >> 24);
    packet[5] = static_cast<std::uint8_t>(ts >> 16);
    packet[6] = static_cast<std::uint8_t>(ts >> 8);
    packet[7] = static_cast<std::uint8_t>(ts);
    packet[8] = 0x12;
    packet[12] = 0x65;  // NAL type 5
    ASSERT_TRUE((*socket)->send_to(packet, to).ok());
    if (i % 2 == 1) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(viewer_.running()) << errors();
  std::istringstream in(read_file(dir_ + "/viewer.err"));
  // The limit's windows this run spans: a loaded machine sends for longer
  // than the 3 s the sleeps ask for, and each window lets a burst through.
  const auto spent = std::chrono::steady_clock::now() - started;
  const auto windows = static_cast<std::size_t>(spent / stream::kDiagWindow) + 2;
  std::size_t lines = 0;
  std::size_t errors_said = 0;
  std::size_t overflows = 0;
  std::size_t summaries = 0;
  for (std::string l; std::getline(in, l);) {
    ++lines;
    if (l.find("decode error: ") != std::string::npos) ++errors_said;
    if (l.find("AU backlog overflow") != std::string::npos) ++overflows;
    if (l.find("repeated log lines suppressed") != std::string::npos) ++summaries;
  }
  EXPECT_GT(errors_said, 0u) << "the units were decode errors: " << errors();
  EXPECT_GE(summaries, 1u) << errors();
  // Each kind of line: at most the burst in each window, and a summary of
  // the rest; 6,000 units would otherwise give a line each.
  EXPECT_LE(errors_said, windows * stream::kDiagBurst) << windows << " windows\n" << errors();
  EXPECT_LE(overflows, windows * stream::kDiagBurst) << windows << " windows\n" << errors();
  EXPECT_LT(lines, 2 * windows * (stream::kDiagBurst + 1) + 10) << windows << " windows\n" << errors();
}

}  // namespace
}  // namespace kestrune::render::win

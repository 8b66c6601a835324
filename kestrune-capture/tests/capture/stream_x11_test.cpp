// Whole capture runs on a private Xvfb with the machine's encoder, read
// back by ffmpeg from an SDP file: a display with a moving rectangle, a
// switch to a second monitor, and a window that is resized and destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "common/testing/child.hpp"
#include "common/testing/ports.hpp"
#include "common/testing/process.hpp"
#include "common/testing/x11_client.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-capture/capture/pipeline.hpp"
#include "platform/encoder.hpp"
#include "platform/sim/capture_window.hpp"

namespace kestrune::capture {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::read_file;

// Runs real captures end to end and judges them by what a separate ffmpeg process decodes.
// StreamX11::start() brings up the X server, connects the client and capture systems to it, and
// starts FfmpegReader, whose port config() then hands to the pipeline as destination. A second
// thread keeps drawing so that successive images differ. Frames come back only through ffmpeg's
// log: it is polled while a run goes on and parsed into Decoded entries once the reader has
// stopped. The tests end the capture first and the reader last, so that the final frames still get
// decoded.
struct Decoded {
  int width = 0;
  int height = 0;
  std::string checksum;
};

// ffmpeg listening on an RTP port, describing every decoded frame.
class FfmpegReader {
 public:
  // Answers true only once ffmpeg holds the port. RTP over UDP has no handshake, so packets sent
  // before that would be lost without an error, the first key picture among them.
  bool start(const std::string& dir) {
    port_ = kestrune::testing::free_rtp_port();
    if (port_ == 0) return false;
    const std::string sdp = dir + "/stream.sdp";
    // The fmtp line carries no parameter sets, so the decoder has to get them from the stream
    // itself.
    kestrune::testing::write_file(sdp, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=kestrune\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                           std::to_string(port_) +
                                           " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
    log_ = dir + "/ffmpeg.log";
    // showinfo writes one log line for each decoded frame, and passthrough keeps ffmpeg from
    // repeating or dropping frames to hold a rate, so the number of lines is the number of frames
    // decoded. The whitelist is needed because the SDP file makes ffmpeg open udp and rtp inputs.
    child_ = kestrune::testing::Child::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist",
                                              "file,udp,rtp",
                                              // A rebuilt pipeline starts a new RTP sequence; no reordering across it.
                                              "-reorder_queue_size", "0", "-i", sdp, "-vf", "showinfo", "-fps_mode", "passthrough",
                                              "-f", "null", "-"},
                                             {}, log_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!kestrune::testing::udp_port_bound(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Asked once more after the loop, because the loop also ends on the deadline, and a bind in
    // the last interval still counts.
    return kestrune::testing::udp_port_bound(port_);
  }
  std::string dest() const { return "rtp://127.0.0.1:" + std::to_string(port_); }
  // The child is stopped before the log is read, so the parse works on a file that no longer
  // grows.
  std::vector<Decoded> stop() {
    child_.stop();
    return decoded();
  }
  // Frames ffmpeg has described so far, counted without parsing them.
  std::size_t decoded_count() const {
    const std::string text = read_file(log_);
    std::size_t n = 0;
    // The leading space matters: showinfo also prints a plane_checksum field on the same line,
    // which would otherwise count each frame twice.
    for (std::size_t at = text.find(" checksum:"); at != std::string::npos; at = text.find(" checksum:", at + 1)) ++n;
    return n;
  }
  std::vector<Decoded> decoded() const {
    std::vector<Decoded> out;
    // The greedy match first reaches plane_checksum, but a bracket follows that colon, so it backs
    // up to the checksum of the whole frame.
    const std::regex line(R"(showinfo.* s:(\d+)x(\d+) .*checksum:([0-9A-F]+))");
    std::istringstream in(read_file(log_));
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) out.push_back({std::stoi(m[1]), std::stoi(m[2]), m[3]});
    }
    return out;
  }
  std::string log() const { return read_file(log_); }

 private:
  std::uint16_t port_ = 0;
  std::string log_;
  kestrune::testing::Child child_;
};

class StreamX11 : public ::testing::Test {
 protected:
  // The order matters: monitors are laid out before the display system is created, and the reader
  // listens before a test can ask config() for its address.
  void start(kestrune::testing::XvfbOptions options, const std::vector<kestrune::testing::TestMonitor>& monitors) {
    if (!kestrune::testing::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    auto s = kestrune::testing::Xvfb::start(options);
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(s).value();
    client = kestrune::testing::XClient::connect(server->display_name());
    ASSERT_TRUE(client);
    if (!monitors.empty()) {
      ASSERT_TRUE(client->set_monitors(monitors));
    }
    displays = platform::capture::x11_display_system(server->display_name());
    windows = platform::capture::x11_window_system(server->display_name());
    // The test's name is part of the directory, which keeps the SDP file and log of one test apart
    // from those of another.
    dir = kestrune::testing::scratch_dir(std::string("stream-x11-") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(reader.start(dir)) << "ffmpeg did not start listening: " << reader.log();
    platform::encoder::quiet_library_log();
  }
  // Runs also after a failed ASSERT. The thread must be joined here, since it uses the server and
  // destroying a joinable std::thread ends the process.
  void TearDown() override {
    moving = false;
    if (mover.joinable()) mover.join();
  }

  // Hands out raw pointers into the fixture, so the handle must go first; the tests hold it as a
  // local, which is destroyed before the fixture. Fields not set here keep their defaults.
  PipelineDeps deps() {
    PipelineDeps d;
    d.capture.displays = displays.get();
    d.windows.windows = windows.get();
    d.thread = &thread;
    return d;
  }
  CaptureConfig config() {
    CaptureConfig c;
    c.dest = reader.dest();
    c.fps = 30;
    c.bitrate_kbps = 4000;
    c.low_latency = true;
    return c;
  }

  // A client of its own moves a white square across `window` (or the root) every 10 ms.
  void move_square(unsigned long window, int width, int height) {
    // Set before the thread starts, or its loop could see false and end at once.
    moving = true;
    mover = std::thread([this, window, width, height] {
      // A connection of its own keeps the drawing thread off the one the test body uses for
      // resizing and destroying windows.
      auto c = kestrune::testing::XClient::connect(server->display_name());
      if (!c) return;
      int x = 0;
      while (moving) {
        const int side = std::min(width, height) / 4;
        // Wraps the square at the right edge: 1280 × 720 gives a side of 180 and positions 0 to
        // 1099. The lower bound of 1 avoids a modulo by zero.
        const int px = x % std::max(1, width - side);
        if (window) {
          c->fill_window(window, 0, 0, width, height, 0x203040);
          c->fill_window(window, px, height / 3, side, side, 0xFFFFFF);
        } else {
          c->fill_rect(0, 0, width, height, 0x203040);
          c->fill_rect(px, height / 3, side, side, 0xFFFFFF);
        }
        c->sync();
        x += 7;
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  // The condition is tested before the deadline, so it is evaluated at least once even with a
  // limit of zero.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Declared before everything that connects to it, so it is destroyed after them.
  std::unique_ptr<kestrune::testing::Xvfb> server;
  std::unique_ptr<kestrune::testing::XClient> client;
  std::unique_ptr<platform::capture::DisplaySystem> displays;
  std::unique_ptr<platform::capture::WindowSystem> windows;
  platform::sim::SimCaptureThreadSystem thread;
  FfmpegReader reader;
  std::string dir;
  std::atomic<bool> moving{false};
  std::thread mover;
};

TEST_F(StreamX11, DisplayRunDecodesToChangingFramesOfTheScreenSize) {
  start({.width = 1280, .height = 720}, {});
  move_square(0, 1280, 720);
  auto handle = handlers::capture_init_timeout(config(), deps());
  ASSERT_TRUE(handle) << handle.error();
  // 60 frames at 30 fps take 2 s; a loaded machine may take longer, so the
  // run lasts until they are in (or the limit shows a stalled stream).
  EXPECT_TRUE(wait_for([&] { return reader.decoded_count() >= 60; }, 30s)) << reader.log();
  EXPECT_TRUE(handle->alive());
  EXPECT_GT(handle->encode_us(), 0u);
  handle->stop();
  // Gives ffmpeg time to decode packets still on the way before it is stopped.
  std::this_thread::sleep_for(300ms);
  const auto frames = reader.stop();
  ASSERT_GE(frames.size(), 60u) << reader.log();
  std::size_t same = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].width, 1280);
    EXPECT_EQ(frames[i].height, 720);
    if (i > 0 && frames[i].checksum == frames[i - 1].checksum) ++same;
  }
  // A tick at which the moving client had not drawn yet sends the same
  // image again, as it should; under load that can happen now and then.
  EXPECT_LE(same * 10, frames.size()) << same << " repeated of " << frames.size() << " frames";
}

TEST_F(StreamX11, SwitchToASecondMonitorChangesTheDecodedSize) {
  // The monitors lie side by side on one screen and differ in size, so the decoded size alone
  // tells which one was captured.
  start({.width = 1920, .height = 720}, {{"A", 0, 0, 1280, 720, true}, {"B", 1280, 0, 640, 360}});
  move_square(0, 1920, 720);
  auto handle = handlers::capture_init_timeout(config(), deps());
  ASSERT_TRUE(handle) << handle.error();
  std::this_thread::sleep_for(1500ms);
  handle->switch_output(1);
  // The first build makes the count 1, so 2 means the pipeline for the second monitor is up.
  ASSERT_TRUE(wait_for([&] { return handle->build_gen() == 2; }, 5s));
  EXPECT_EQ(handle->output(), 1u);
  std::this_thread::sleep_for(1500ms);
  handle->stop();
  std::this_thread::sleep_for(300ms);
  const auto frames = reader.stop();
  ASSERT_FALSE(frames.empty()) << reader.log();
  // The reader keeps its port across the switch, so one list holds both sizes in order: the first
  // monitor at the front, the second at the back.
  EXPECT_EQ(frames.front().width, 1280);
  EXPECT_EQ(frames.back().width, 640);
  EXPECT_EQ(frames.back().height, 360);
}

TEST_F(StreamX11, WindowRunListsDecodesResizesAndEnds) {
  start({.width = 1280, .height = 720}, {});
  using Options = kestrune::testing::XClient::WindowOptions;
  const unsigned long target = client->create_window(20, 20, 301, 201, Options{.title = "kestrune test window"});
  ASSERT_NE(target, 0u);
  // This window and the next three each differ from a plain titled window in one trait, so a
  // failure points at the rule that broke: unmapped, owned, untitled or utility.
  const unsigned long hidden = client->create_window(400, 20, 100, 100, Options{.title = "hidden", .mapped = false});
  const unsigned long dialog = client->create_window(400, 200, 100, 100, Options{.title = "dialog", .owner = target});
  const unsigned long untitled = client->create_window(600, 20, 100, 100, Options{});
  const unsigned long palette = client->create_window(600, 200, 100, 100, Options{.title = "palette", .utility = true});
  const auto listed = window::list_windows(*windows);
  auto has = [&](unsigned long id) {
    return std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.window == id; });
  };
  EXPECT_TRUE(has(target));
  for (unsigned long other : {hidden, dialog, untitled, palette}) EXPECT_FALSE(has(other)) << other;

  move_square(target, 301, 201);
  auto c = config();
  c.window = target;
  auto handle = handlers::capture_init_timeout(c, deps());
  ASSERT_TRUE(handle) << handle.error();
  std::this_thread::sleep_for(1500ms);
  // Odd sizes again: 321 × 241 must be encoded as 320 × 240, just as 301 × 201 starts out as 300 ×
  // 200.
  client->resize_window(target, 321, 241);
  ASSERT_TRUE(wait_for([&] { return handle->build_gen() == 2; }, 5s));
  std::this_thread::sleep_for(1500ms);
  // The drawing thread must be finished before the window goes, since drawing to a destroyed
  // window is an X error. After this join TearDown finds nothing left to join.
  moving = false;
  mover.join();
  client->destroy_window(target);
  // No stop has been asked for yet, so the run must end by itself because its window is gone.
  EXPECT_TRUE(wait_for([&] { return !handle->alive(); }, 5s));
  handle->stop();
  std::this_thread::sleep_for(300ms);
  const auto frames = reader.stop();
  ASSERT_FALSE(frames.empty()) << reader.log();
  EXPECT_EQ(frames.front().width, 300);
  EXPECT_EQ(frames.front().height, 200);
  EXPECT_EQ(frames.back().width, 320);
  EXPECT_EQ(frames.back().height, 240);
}

}  // namespace
}  // namespace kestrune::capture

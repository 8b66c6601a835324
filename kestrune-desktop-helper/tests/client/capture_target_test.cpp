// The host's capture target both ways: the cells of an in-process run,
// consumed by a stand-in for the run's thread that takes requests as the
// frame loops do, or a capture client on the stand-in worker.

#include "kestrune-desktop-helper/client/capture_target.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "support/desk_worker.hpp"

namespace kestrune::desktop_helper {
namespace {

using namespace std::chrono_literals;
namespace stub = tools::desk_worker_stub;

constexpr auto kWait = 10s;

// The run's side of the cells: every tick it takes a key-frame request and
// an output switch by swapping them back, builds on the new output, and at
// stop lingers a little before its thread ends, so an early return of the
// starter would show.
class StandInRun {
 public:
  struct Taken {
    int idr = 0;
    std::vector<std::int32_t> switches;
  };

  explicit StandInRun(std::uint32_t bitrate_kbps = 8000, std::uint32_t output_idx = 1) {
    capture::CaptureConfig config;
    config.bitrate_kbps = bitrate_kbps;
    config.output_idx = output_idx;
    cells_ = capture::initial_cells(config);
  }

  CaptureTarget start() {
    std::thread thread([this, cells = cells_] {
      while (!cells.stop->load()) {
        const bool idr = cells.control->idr.swap(false);
        const std::int32_t to = cells.control->switch_to.swap(capture::kNoSwitch);
        if (to != capture::kNoSwitch) cells.output->store(static_cast<std::uint32_t>(to));
        if (idr || to != capture::kNoSwitch) {
          std::scoped_lock lock(mu_);
          taken_.idr += idr ? 1 : 0;
          if (to != capture::kNoSwitch) taken_.switches.push_back(to);
          changed_.notify_all();
        }
        std::this_thread::sleep_for(1ms);  // the frame interval
      }
      std::this_thread::sleep_for(100ms);
      ended_.store(true);
      cells.alive->store(false);
    });
    auto report = capture::make_init_report();
    return CaptureTarget{
        CaptureTarget::Local{capture::CaptureHandle(cells_, std::move(thread), std::move(report.second))}};
  }

  // Until the run has taken `idr` key frames and `switches` switches.
  Taken wait_taken(int idr, std::size_t switches) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kWait, [&] { return taken_.idr >= idr && taken_.switches.size() >= switches; });
    return taken_;
  }

  const capture::CaptureCells& cells() const { return cells_; }
  bool ended() const { return ended_.load(); }

 private:
  capture::CaptureCells cells_;
  std::mutex mu_;  // guards taken_
  std::condition_variable changed_;
  Taken taken_;
  std::atomic<bool> ended_{false};
};

TEST(LocalCaptureTarget, TheBitrateCellGetsAtLeastOne) {
  struct Case {
    std::uint32_t kbps;
    std::uint32_t stored;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {6000, 6000}, {250000, 250000}, {std::numeric_limits<std::uint32_t>::max(),
                                                                         std::numeric_limits<std::uint32_t>::max()}};
  StandInRun run;
  CaptureTarget target = run.start();
  EXPECT_EQ(run.cells().control->bitrate_kbps.load(), 8000u);
  for (const auto& c : cases) {
    target.set_bitrate(c.kbps);
    EXPECT_EQ(run.cells().control->bitrate_kbps.load(), c.stored) << c.kbps;
  }
}

TEST(LocalCaptureTarget, KeyFramesAndSwitchesAreTakenByTheRunOnceEach) {
  StandInRun run(8000, 1);
  CaptureTarget target = run.start();
  EXPECT_TRUE(target.is_alive());
  EXPECT_EQ(target.current_output(), 1u);

  target.request_idr();
  auto taken = run.wait_taken(1, 0);
  EXPECT_EQ(taken.idr, 1);
  target.switch_output(3);
  taken = run.wait_taken(1, 1);
  EXPECT_EQ(taken.switches, std::vector<std::int32_t>{3});
  // The run built on it; the target reads what the run wrote.
  EXPECT_EQ(target.current_output(), 3u);
  target.request_idr();
  target.switch_output(0);
  taken = run.wait_taken(2, 2);
  EXPECT_EQ(taken.idr, 2);
  EXPECT_EQ(taken.switches, (std::vector<std::int32_t>{3, 0}));
  EXPECT_EQ(target.current_output(), 0u);
  // Taken by the swap back: nothing is left for a second take.
  EXPECT_FALSE(run.cells().control->idr.load());
  EXPECT_EQ(run.cells().control->switch_to.load(), capture::kNoSwitch);
}

TEST(LocalCaptureTarget, AnIndexPastTheCellsRangeIsNotTakenForNoSwitch) {
  capture::CaptureConfig config;
  auto cells = capture::initial_cells(config);
  CaptureTarget target{CaptureTarget::Local{capture::CaptureHandle(cells, std::thread(), {})}};
  for (const std::uint32_t idx : {0xFFFFFFFFu, 0x80000000u}) {
    target.switch_output(idx);
    EXPECT_EQ(cells.control->switch_to.load(), std::numeric_limits<std::int32_t>::max()) << idx;
  }
}

TEST(LocalCaptureTarget, DroppingItReturnsOnlyAfterTheCaptureThreadEnded) {
  StandInRun run;
  {
    CaptureTarget target = run.start();
    EXPECT_TRUE(target.is_alive());
    // Moved into the holder's optional, as the host keeps it.
    std::optional<CaptureTarget> held(std::move(target));
    held.reset();
    EXPECT_TRUE(run.cells().stop->load());
    EXPECT_TRUE(run.ended());
    EXPECT_FALSE(run.cells().alive->load());
  }
}

class HelperCaptureTarget : public testing::StubTest {
 protected:
  static CaptureStart capture_start() {
    CaptureStart c;
    c.width = 1280;
    c.height = 720;
    c.fps = 60;
    c.bitrate_kbps = 8000;
    c.dest = "rtp://127.0.0.1:5004";
    c.codec = "h264";
    return c;
  }
  CaptureTarget connect() {
    auto client = start_client(Request{capture_start()});
    EXPECT_TRUE(client.ok()) << client.error().to_string();
    return CaptureTarget{CaptureTarget::DesktopHelper{std::move(client).value()}};
  }
};

std::string text_of(const CaptureStart& c) { return Request{c}.encode(); }

// The requests among the stand-in's lines, without the client's polls.
std::vector<std::string> steering(const std::vector<std::string>& lines) {
  const std::string state = " " + Request{Request::State{}}.encode();
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with(stub::kRequestPrefix) || l.ends_with(state)) continue;
    out.push_back(l.substr(l.find(' ', stub::kRequestPrefix.size()) + 1));
  }
  return out;
}

TEST_F(HelperCaptureTarget, SteeringReachesTheWorkerInOrderAndStateComesBack) {
  auto s = start();
  {
    CaptureTarget target = connect();
    EXPECT_TRUE(target.is_alive());
    // The stand-in's capture is on output 2.
    EXPECT_EQ(target.current_output(), 2u);
    target.set_bitrate(6000);
    target.switch_output(1);
    target.request_idr();
    target.set_bitrate(200000);
    ASSERT_TRUE(s->wait_for([](const auto& lines) { return steering(lines).size() >= 5; }))
        << ::testing::PrintToString(s->lines());
    EXPECT_TRUE(target.is_alive());
  }
  // Dropping the target stopped its client, whose last word ends the worker.
  EXPECT_EQ(s->end(), std::string(stub::kEndPrefix) + "ended by flush_held");
  EXPECT_EQ(steering(s->lines()), (std::vector<std::string>{
                                      text_of(capture_start()),
                                      R"({"op":"set_bitrate","kbps":6000})",
                                      R"({"op":"switch_output","idx":1})",
                                      R"({"op":"request_idr"})",
                                      R"({"op":"set_bitrate","kbps":200000})",
                                      R"({"op":"flush_held"})",
                                  }));
}

TEST_F(HelperCaptureTarget, ABitrateOfZeroGoesOutAsGivenAndTheWorkersEndShows) {
  auto s = start();
  CaptureTarget target = connect();
  target.set_bitrate(0);
  // The worker refuses it by ending; the target then reads not alive.
  EXPECT_EQ(s->end(), std::string(stub::kEndPrefix) + "invalid set_bitrate");
  EXPECT_EQ(steering(s->lines()), (std::vector<std::string>{text_of(capture_start()),
                                                            R"({"op":"set_bitrate","kbps":0})"}));
  const auto until = platform::MonoClock::now() + kWait;
  while (target.is_alive() && platform::MonoClock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(target.is_alive());
  target.request_idr();  // dropped
}

}  // namespace
}  // namespace kestrune::desktop_helper

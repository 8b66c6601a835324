// The display-mode watch with a display list of the test's own, on the
// manual clock: a lasting change restreams once with the unchanged request,
// a short one or another display only moves the baseline, and the watch
// ends once the serve loop's queue is gone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/host/mode_watch.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::host::mode_watch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Real time, unlike the manual clock: it only bounds how long a test waits for the watch's thread.
constexpr auto kWaitLimit = 10s;

// The host's displays as the test sets them.
struct Displays {
  // The test sets sizes while the watch looks them up on a runtime thread.
  std::mutex mu;
  std::map<std::uint32_t, DisplaySize> sizes;
  int lookups = 0;
  void set(std::uint32_t idx, DisplaySize s) {
    std::scoped_lock lock(mu);
    sizes[idx] = s;
  }
  // The lookup keeps a pointer to this object, so the displays must outlive the watch.
  DisplaySizeLookup lookup() {
    return [this](std::uint32_t idx) -> std::optional<DisplaySize> {
      std::scoped_lock lock(mu);
      ++lookups;
      auto it = sizes.find(idx);
      if (it == sizes.end()) return std::nullopt;
      return it->second;
    };
  }
};

wire::StreamReq streamed(std::uint32_t display_idx) {
  return wire::StreamReq{.codec = "h265", .width = 1920, .height = 1080, .fps = 60, .bitrate_kbps = 12000,
                         .display_idx = display_idx};
}

// Drives the watch in lockstep: each step helper moves the manual clock and then waits until the
// watch sleeps again towards the expected deadline. Whatever the watch did in that step is
// therefore done before a test looks at the queue or changes a display.
class ModeWatchTest : public ::testing::Test {
 protected:
  ModeWatchTest() {
    auto [tx, rx] = core::runtime::make_channel<wire::StreamReq>(kRestreamQueueCapacity);
    tx_ = tx;
    rx_ = std::move(rx);
  }
  // The runtime is stopped here, while the clock, displays and queue still exist. Members are
  // destroyed in reverse order, so without this the displays would go before the runtime, under a
  // watch that may still run.
  ~ModeWatchTest() override { rt_.shutdown(); }

  void start() {
    start_ = clock_.now();
    watch_ = asio::co_spawn(asio::make_strand(core::runtime::executor(rt_)),
                            watch_display_mode(tx_, cell_, displays_.lookup(), clock_, rt_), asio::use_future);
    // The watch sleeps one period before its first look. Waiting for that sleep keeps a later
    // advance from coming before the timer is set.
    parked_at(start_ + kSamplePeriod);
  }

  // Bounded wait until the watch sleeps towards `deadline`.
  void parked_at(core::runtime::MonoTime deadline) {
    // The timer is set on another thread, so this polls in real time. One pending timer is not
    // enough; its deadline tells the new sleep from another one.
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while ((clock_.pending_timers() != 1 || clock_.next_deadline() != deadline) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_.pending_timers(), 1u);
    ASSERT_EQ(clock_.next_deadline(), std::optional(deadline));
  }

  // One plain cycle: 1.5 s, a look, asleep again.
  void cycle() {
    clock_.advance(kSamplePeriod);
    parked_at(clock_.now() + kSamplePeriod);
  }
  // A cycle that sees a change and waits to confirm it.
  void cycle_to_confirm() {
    clock_.advance(kSamplePeriod);
    parked_at(clock_.now() + kConfirmDelay);
  }
  // After the delay the watch looks a second time, decides, and goes back to the plain period.
  void confirm() {
    clock_.advance(kConfirmDelay);
    parked_at(clock_.now() + kSamplePeriod);
  }

  std::vector<wire::StreamReq> drained() {
    std::vector<wire::StreamReq> out;
    while (auto r = rx_->try_receive()) out.push_back(*r);
    return out;
  }

  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_{2, 1};
  Displays displays_;
  std::shared_ptr<LastRequestCell> cell_ = std::make_shared<LastRequestCell>();
  RestreamSender tx_;
  std::optional<RestreamReceiver> rx_;
  core::runtime::MonoTime start_{};
  std::future<void> watch_;
};

TEST_F(ModeWatchTest, ALastingChangeRestreamsOnceWithTheUnchangedRequest) {
  core::log::CaptureSink logs;
  displays_.set(0, {1920, 1080});
  cell_->set(streamed(0));
  start();
  cycle();  // the first look only sets the baseline
  EXPECT_TRUE(drained().empty());
  displays_.set(0, {2560, 1440});
  cycle_to_confirm();
  confirm();
  EXPECT_EQ(drained(), std::vector<wire::StreamReq>{streamed(0)});
  // Two more looks at the same size: the new mode has become the baseline, so nothing is queued
  // again.
  cycle();
  cycle();
  EXPECT_TRUE(drained().empty());
  EXPECT_EQ(logs.count(core::log::Level::Info, kModeWatchLogTarget, kModeChangedLog), 1u);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, kModeWatchLogTarget, kModeChangedLog,
                            {{"display_idx", "0"}, {"w", "2560"}, {"h", "1440"}}));
}

TEST_F(ModeWatchTest, AChangeUndoneWithinTheConfirmDelayDoesNothing) {
  core::log::CaptureSink logs;
  displays_.set(0, {1920, 1080});
  cell_->set(streamed(0));
  start();
  cycle();
  displays_.set(0, {2560, 1440});
  cycle_to_confirm();
  // The old size is back before the confirming look, which then finds no lasting change.
  displays_.set(0, {1920, 1080});
  confirm();
  cycle();
  EXPECT_TRUE(drained().empty());
  EXPECT_EQ(logs.count(core::log::Level::Info, kModeWatchLogTarget, kModeChangedLog), 0u);
}

TEST_F(ModeWatchTest, AnotherDisplayOnlySetsABaseline) {
  displays_.set(0, {1920, 1080});
  displays_.set(1, {1280, 720});
  cell_->set(streamed(0));
  start();
  cycle();
  displays_.set(1, {1024, 768});  // not the streamed display
  // Using the plain cycle is itself a check: it fails if the watch goes to sleep for the confirm
  // delay instead.
  cycle();
  cell_->set(streamed(1));  // the stream moved: a new baseline, no restream
  cycle();
  cycle();
  EXPECT_TRUE(drained().empty());
}

TEST_F(ModeWatchTest, TheInProcessRoadNeverRestreams) {
  displays_.set(0, {1920, 1080});
  // No request is put into the cell, and with none the watch does not even look at the displays:
  // the sizes change from round to round, yet lookups stays 0.
  start();
  for (int i = 0; i < 3; ++i) {
    displays_.set(0, {1920u + 10u * i, 1080});
    cycle();
  }
  EXPECT_TRUE(drained().empty());
  std::scoped_lock lock(displays_.mu);
  EXPECT_EQ(displays_.lookups, 0);
}

TEST_F(ModeWatchTest, AFullQueueIsOfferedAgainNextCycle) {
  core::log::CaptureSink logs;
  displays_.set(0, {1920, 1080});
  cell_->set(streamed(0));
  start();
  cycle();
  // Display 9 marks the filler requests, so they can be told from the watch's own for display 0.
  for (std::size_t i = 0; i < kRestreamQueueCapacity; ++i)
    ASSERT_EQ(tx_.try_send(streamed(9)), core::runtime::TrySend::Sent);
  displays_.set(0, {2560, 1440});
  cycle_to_confirm();
  confirm();
  // Only the fillers come out, as the watch's request did not fit. Draining them makes room for
  // the next offer.
  EXPECT_EQ(drained(), std::vector<wire::StreamReq>(kRestreamQueueCapacity, streamed(9)));
  cycle_to_confirm();  // the baseline was kept: the change is seen again
  confirm();
  EXPECT_EQ(drained(), std::vector<wire::StreamReq>{streamed(0)});
  // The record is written at each confirmed change, also when the queue was full, hence two.
  EXPECT_EQ(logs.count(core::log::Level::Info, kModeWatchLogTarget, kModeChangedLog), 2u);
}

TEST_F(ModeWatchTest, TheWatchEndsWithinOnePeriodOfTheServeLoop) {
  displays_.set(0, {1920, 1080});
  cell_->set(streamed(0));
  start();
  cycle();
  rx_.reset();  // the serve loop is gone
  // The watch notices the closed queue only when it wakes, so one period must pass; then the
  // coroutine returns and its future becomes ready.
  clock_.advance(kSamplePeriod);
  ASSERT_EQ(watch_.wait_for(kWaitLimit), std::future_status::ready);
}

TEST(DisplayListLookupTest, TheEntryOfTheIndexGivesTheSize) {
  const auto lookup = from_display_list([] {
    return std::vector<wire::DisplayInfo>{{.idx = 1, .width = 2560, .height = 1440}, {.idx = 0, .width = 1920, .height = 1080}};
  });
  EXPECT_EQ(lookup(0), (std::optional<DisplaySize>{{1920, 1080}}));
  EXPECT_EQ(lookup(1), (std::optional<DisplaySize>{{2560, 1440}}));
  EXPECT_EQ(lookup(2), std::nullopt);
}

TEST(RequestRestreamTest, Answers) {
  auto [tx, rx] = core::runtime::make_channel<wire::StreamReq>(1);
  const Mode old_mode{0, 1920, 1080};
  const Mode candidate{0, 2560, 1440};

  std::optional<Mode> baseline = old_mode;
  EXPECT_EQ(request_restream(baseline, candidate, streamed(0), tx), Step::GoOn);
  EXPECT_EQ(baseline, std::optional(candidate));  // queued
  baseline = old_mode;
  // The first request still fills the queue of one, so this one cannot be queued and the baseline
  // stays.
  EXPECT_EQ(request_restream(baseline, candidate, streamed(0), tx), Step::GoOn);
  EXPECT_EQ(baseline, std::optional(old_mode));  // full: seen again next cycle
  // The request is for display 3 while the candidate is display 0, so nothing is offered and the
  // queue keeps its single entry.
  EXPECT_EQ(request_restream(baseline, candidate, streamed(3), tx), Step::GoOn);
  EXPECT_EQ(baseline, std::nullopt);  // another display: forgotten
  EXPECT_EQ(rx.size(), 1u);
  rx.close();
  baseline = old_mode;
  // Once the receiver is closed the answer is Stop, which tells the caller to end.
  EXPECT_EQ(request_restream(baseline, candidate, streamed(0), tx), Step::Stop);
}

}  // namespace
}  // namespace kestrune::app::host::mode_watch

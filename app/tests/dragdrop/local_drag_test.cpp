// The viewer's local drag: the lazy files' answers before and after the
// release, one fetch for every request, and the start's refusals; the shell
// window is the sim, the pointer and its button a private X server's.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/dragdrop/win/data.hpp"
#include "app/dragdrop/win/drop.hpp"
#include "app/dragdrop/win/local.hpp"
#include "app/dragdrop/win/probe.hpp"
#include "common/testing/short_dir.hpp"
#include "common/testing/xvfb.hpp"
#include "kestrune-core/log/capture.hpp"
#include "platform/dragdrop.hpp"
#include "platform/sim/dragdrop.hpp"
#include "platform/sim/webview.hpp"

namespace kestrune::app::dragdrop::win {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// A provider that writes each item and records what it was asked, failing at `fail_at`.
struct Provider {
  // Guards `asked` while a fetch runs on its own thread. The tests read the list without it once
  // the request that waited for the fetch has returned.
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, fs::path>> asked;
  std::optional<std::uint64_t> fail_at;

  // The callable holds a pointer to this Provider, so the Provider must outlive every LazyFiles or
  // drag it is given to.
  FileProvider callable() {
    return [this](std::uint64_t i, const fs::path& p) -> Result<void, std::string> {
      {
        std::scoped_lock lock(mu);
        asked.emplace_back(i, p);
      }
      // An empty `fail_at` equals no index, so then no item fails. The failing item is already
      // recorded at this point but is not written.
      if (fail_at == i) return err(std::string("the host closed the transfer"));
      std::ofstream(p) << "item " << i;
      return {};
    };
  }
};

// For n = 3 the plan is f0.txt, f1.txt and f2.txt in the temporary directory. None of them exists
// yet; the provider creates them when it is asked.
std::shared_ptr<LazyFiles> lazy(const testing::ShortTempDir& dir, Provider& provider, int n = 3) {
  auto files = std::make_shared<LazyFiles>();
  for (int i = 0; i < n; ++i) files->planned.push_back(dir / ("f" + std::to_string(i) + ".txt"));
  files->provider = provider.callable();
  return files;
}

// For requests that have no main loop to keep turning while they wait.
const auto kNoPump = [] {};

TEST(LazyFiles, BeforeTheReleaseThePlannedPathsAndNoFetch) {
  testing::ShortTempDir dir;
  Provider provider;
  auto files = lazy(dir, provider);
  auto answer = request_data(files, false, kNoPump);
  ASSERT_TRUE(std::holds_alternative<Paths>(answer));
  EXPECT_EQ(std::get<Paths>(answer), files->planned);
  // Over one of our own windows: no data at all.
  EXPECT_TRUE(std::holds_alternative<NoData>(request_data(files, true, kNoPump)));
  EXPECT_TRUE(provider.asked.empty());
  // Neither answer may use up the one fetch: the state is still the one from which a request after
  // the release can start it.
  EXPECT_TRUE(std::holds_alternative<FetchNotStarted>(files->state));
}

TEST(LazyFiles, AfterTheReleaseOneFetchServesEveryRequest) {
  testing::ShortTempDir dir;
  Provider provider;
  auto files = lazy(dir, provider);
  files->released = true;
  // Two at once, and one more asked from inside the wait (the main loop runs then).
  std::atomic<int> reentered{0};
  // Set from inside the pump on this thread, so it is not shared with the thread started below.
  DataAnswer inner;
  auto pump = [&] {
    // fetch_add gives the old count, so only the first turn of the pump asks again; the later
    // turns do nothing.
    if (reentered.fetch_add(1) == 0) inner = request_data(files, false, kNoPump);
  };
  DataAnswer a, b;
  // Either of the two requests may be the one that starts the fetch. The checks below hold for
  // both orders.
  std::thread t([&] { a = request_data(files, false, kNoPump); });
  b = request_data(files, false, pump);
  t.join();
  for (const DataAnswer* answer : {&a, &b}) {
    ASSERT_TRUE(std::holds_alternative<Paths>(*answer));
    EXPECT_EQ(std::get<Paths>(*answer), files->planned);
  }
  // Two or three requests have been answered by now, yet each index may appear once only, and in
  // order.
  std::vector<std::pair<std::uint64_t, fs::path>> expected;
  for (std::uint64_t i = 0; i < 3; ++i) expected.emplace_back(i, files->planned[i]);
  EXPECT_EQ(provider.asked, expected);
  for (const auto& p : files->planned) EXPECT_TRUE(fs::exists(p));
  // The pump need not have run at all, for instance when the fetch was over before this thread had
  // to wait; `inner` then holds no answer to check.
  if (reentered.load() > 0) {
    ASSERT_TRUE(std::holds_alternative<Paths>(inner));
  }
  // Later requests answer from the finished fetch.
  EXPECT_TRUE(std::holds_alternative<Paths>(request_data(files, false, kNoPump)));
  EXPECT_EQ(provider.asked.size(), 3u);
}

TEST(LazyFiles, FailuresStayAndNothingWaitsForever) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> fail_at;
    bool thread_fails;
    std::string error;
    // Counts the failing item too: item 0 is written, item 1 is recorded and fails, item 2 is not
    // reached, which makes 2.
    std::size_t asked;
  };
  const Case cases[] = {
      {"the second of three fails", 1, false, "the host closed the transfer", 2},
      {"the fetch thread cannot start", std::nullopt, true, "Resource temporarily unavailable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::CaptureSink cap;
    testing::ShortTempDir dir;
    Provider provider;
    provider.fail_at = c.fail_at;
    auto files = lazy(dir, provider);
    files->released = true;
    ThreadStart start = start_fetch_thread;
    // This starter drops the function it is handed, so the provider is never asked and the answer
    // carries the starter's own error.
    if (c.thread_fails) start = [](std::function<void()>) -> Result<void, std::string> { return err(std::string("Resource temporarily unavailable")); };
    // The second round must get the same error from the kept state. A new fetch would show in the
    // count, as 4 instead of 2 in the first case.
    for (int round = 0; round < 2; ++round) {
      auto answer = request_data(files, false, kNoPump, start);
      ASSERT_TRUE(std::holds_alternative<DataFailed>(answer));
      EXPECT_EQ(std::get<DataFailed>(answer).error, c.error);
    }
    EXPECT_EQ(provider.asked.size(), c.asked);
    if (c.fail_at) {
      EXPECT_TRUE(cap.contains(core::log::Level::Info, kDragLogTarget, kFetchFailedLog, {{"e", c.error}}));
    }
  }
}

// The start's checks and the run, on a private X server for the pointer.
class LocalDragTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = kestrune::testing::Xvfb::start({.width = 320, .height = 240});
    // A skip or a failed ASSERT returns from SetUp here, which is why TearDown has to cope with a
    // null server_.
    if (!s) GTEST_SKIP() << s.error();
    server_ = std::move(s).value();
    desktop_.display = server_->display_name();
    auto w = shell_.open_window({.label = "main"});
    ASSERT_TRUE(w.ok());
    // open_window hands out the general window type; the tests need the sim's own for
    // take_file_drag().
    window_ = std::dynamic_pointer_cast<platform::sim::SimWindow>(*w);
    ASSERT_TRUE(window_);
    folder_ = dir_ / "clip-0000abcd";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Lets go of a button that a test may have left pressed on the private server.
    if (server_) platform::dragdrop::send_primary_button(desktop_, false);
  }

  // Builds a drag that start() accepts if the button is down. Each call raises the shared key, so
  // only the drag built last is current. The callbacks write to this fixture without a lock.
  local_drag::LocalDragInputs inputs() {
    local_drag::LocalDragInputs in;
    in.key = local_drag::drag_key().fetch_add(1) + 1;
    in.window = window_;
    in.names = {"a.txt", "b", "c.txt"};
    // Runs parallel to `names`: b is the one folder among the three items, which gives the counts
    // 3 and 1 in the start's log.
    in.folders = {false, true, false};
    in.provider = provider_.callable();
    in.started = [this] { ++started_; };
    in.ended = [this](bool dropped, local_drag::EndPoint p) { ends_.emplace_back(dropped, p); };
    in.folder = folder_;
    return in;
  }

  std::unique_ptr<kestrune::testing::Xvfb> server_;
  platform::dragdrop::Desktop desktop_;
  platform::sim::SimShell shell_;
  std::shared_ptr<platform::sim::SimWindow> window_;
  kestrune::testing::ShortTempDir dir_;
  fs::path folder_;
  Provider provider_;
  int started_ = 0;
  // One entry for each call of `ended`, so that no end, one end and a repeated one can be told
  // apart.
  std::vector<std::pair<bool, local_drag::EndPoint>> ends_;
};

TEST_F(LocalDragTest, AStaleKeyOrAReleasedButtonStartsNothing) {
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "stale key" : "button up");
    // The first round has removed the folder. Without making it anew the second round's check that
    // start() removes it would prove nothing.
    fs::create_directories(folder_);
    auto in = inputs();
    if (stale) {
      // With the button down the key is the only thing wrong: the extra add moves the counter one
      // past in.key.
      platform::dragdrop::send_primary_button(desktop_, true);
      local_drag::drag_key().fetch_add(1);
    } else {
      // Here the key is current, so the raised button alone must stop the start.
      platform::dragdrop::send_primary_button(desktop_, false);
    }
    local_drag::start(std::move(in), desktop_);
    EXPECT_FALSE(fs::exists(folder_));
    EXPECT_EQ(started_, 0);
    EXPECT_TRUE(ends_.empty());
    EXPECT_FALSE(window_->take_file_drag());
  }
}

TEST_F(LocalDragTest, NoWindowOfOursEndsAtOnce) {
  core::log::CaptureSink cap;
  // Button and key are in order, which leaves the missing window as the one reason to refuse.
  platform::dragdrop::send_primary_button(desktop_, true);
  auto in = inputs();
  in.window = nullptr;
  local_drag::start(std::move(in), desktop_);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, local_drag::kLogTarget, local_drag::kDragDidNotStart,
                           {{"e", std::string(local_drag::kNoWindow)}}))
      << cap.dump();
  // Unlike a stale key or a raised button, which call nothing, a missing window is reported
  // through `ended`, with no drop and no end point.
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_FALSE(ends_[0].first);
  EXPECT_FALSE(ends_[0].second);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(LocalDragTest, ARunFetchesOnlyAfterTheRelease) {
  struct Case {
    const char* name;
    bool drop;
  };
  for (const Case c : {Case{"dropped", true}, Case{"cancelled", false}}) {
    SCOPED_TRACE(c.name);
    core::log::CaptureSink cap;
    // Both cases share one fixture, so the folder, the records and the counter are put back before
    // each run.
    fs::create_directories(folder_);
    provider_.asked.clear();
    ends_.clear();
    started_ = 0;
    platform::dragdrop::send_primary_button(desktop_, true);
    auto in = inputs();
    // Copied out because `in` is moved into start(), while the log checks still need the key.
    const auto key = in.key;
    local_drag::start(std::move(in), desktop_);
    EXPECT_EQ(started_, 1);
    EXPECT_TRUE(cap.contains(core::log::Level::Info, local_drag::kLogTarget, local_drag::kDragStarted,
                             {{"key", key}, {"items", 3}, {"folders", 1}}))
        << cap.dump();
    // The sim keeps the started drag for the test to take. From here the test plays the desktop:
    // it asks for data, releases, asks again and reports the end.
    auto drag = window_->take_file_drag();
    ASSERT_TRUE(drag);
    const Paths planned = {folder_ / "a.txt", folder_ / "b", folder_ / "c.txt"};
    EXPECT_EQ(drag->data(kNoPump), planned);
    EXPECT_TRUE(provider_.asked.empty());
    if (c.drop) {
      // After this call the same request returns the same paths but fetches first, so the provider
      // has been asked for all three items, the folder included.
      drag->released();
      EXPECT_EQ(drag->data(kNoPump), planned);
      EXPECT_EQ(provider_.asked.size(), 3u);
    }
    drag->ended({.dropped = c.drop, .outcome = c.drop ? "drop" : "cancel", .effect = c.drop ? "copy" : "none",
                 .point = std::pair{150.0, 20.5}});
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_EQ(ends_[0].first, c.drop);
    EXPECT_EQ(ends_[0].second, (local_drag::EndPoint{std::pair{150.0, 20.5}}));
    EXPECT_TRUE(cap.contains(core::log::Level::Info, local_drag::kLogTarget, local_drag::kDragEnded,
                             {{"key", key}, {"hr", c.drop ? "drop" : "cancel"}, {"effect", c.drop ? "copy" : "none"},
                              {"over_webview", true}}))
        << cap.dump();
    // A dropped drag keeps its folder for the target still reading it.
    EXPECT_EQ(fs::exists(folder_), c.drop);
  }
}

// Failures of the desktop reach the caller as their texts; a drag that ran
// is logged with how it ended, an X error included.
TEST(HostDragSim, FailuresAreAnsweredAsTheyCame) {
  core::log::CaptureSink cap;
  auto sim = std::make_shared<platform::sim::SimDragDesktop>();
  // The desktop is set for the whole process, so Reset clears it even when an ASSERT leaves the
  // test early.
  platform::dragdrop::set_drag_desktop(sim);
  struct Reset {
    ~Reset() { platform::dragdrop::set_drag_desktop(nullptr); }
  } reset;

  sim->push_probe(err(std::string(platform::dragdrop::kProbeDidNotOpen)));
  auto paths = probe::read_drag();
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error(), platform::dragdrop::kProbeDidNotOpen);
  EXPECT_EQ(cap.count(core::log::Level::Info, probe::kLogTarget, probe::kProbeRead), 0u);

  const std::string x_error = "BadWindow (invalid Window parameter)";
  // Three reports are queued for the three drop_paths calls below, in this order: a drag that ran
  // and failed, one that dropped, and one that did not start.
  sim->push_drop(platform::dragdrop::DropReport{x_error, "none", 2, "copy", false,
                                                std::string(platform::dragdrop::kDragFailedPrefix) + x_error});
  sim->push_drop(platform::dragdrop::DropReport{"drop", "copy", 3, "copy", true, {}});
  sim->push_drop(err(std::string(platform::dragdrop::kDragDidNotStart)));
  const std::vector<fs::path> files = {"/tmp/a"};
  auto failed = local_drop::drop_paths(files);
  ASSERT_FALSE(failed.ok());
  // This drag did run, so its failure is both returned as an error and logged with how it ended.
  EXPECT_EQ(failed.error(), std::string(platform::dragdrop::kDragFailedPrefix) + x_error);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, local_drop::kLogTarget, local_drop::kDropEnded,
                           {{"hr", x_error}, {"effect", "none"}, {"feedback", 2}, {"last", "copy"}}))
      << cap.dump();
  auto dropped = local_drop::drop_paths(files);
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(*dropped);
  auto not_started = local_drop::drop_paths(files);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error(), platform::dragdrop::kDragDidNotStart);
  // Two log lines for three calls: the drag that did not start has no end to log, though the sim
  // was asked for it as well.
  EXPECT_EQ(cap.count(core::log::Level::Info, local_drop::kLogTarget, local_drop::kDropEnded), 2u);
  EXPECT_EQ(sim->calls().drops.size(), 3u);
}

// The host's probe and drop log how they ended, with the fields the logs need.
TEST_F(LocalDragTest, TheProbeAndTheDropLogTheirEnds) {
  core::log::CaptureSink cap;
  // No drag is under way on the private server, so the read succeeds with no paths and is logged
  // with n = 0; a failed read leaves no such line.
  auto paths = probe::read_drag({.desktop = desktop_});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_TRUE(paths->empty());
  EXPECT_TRUE(cap.contains(core::log::Level::Info, probe::kLogTarget, probe::kProbeRead, {{"n", 0}})) << cap.dump();

  // Nothing to drop: nothing happens, nothing is logged.
  auto none = local_drop::drop_paths({}, {.desktop = desktop_});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  EXPECT_EQ(cap.count(core::log::Level::Info, local_drop::kLogTarget, local_drop::kDropEnded), 0u);

  // Over the bare root nobody takes it.
  const fs::path file = dir_ / "f.txt";
  std::ofstream(file) << "f";
  auto dropped = local_drop::drop_paths({file}, {.desktop = desktop_});
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  // A drop that nobody takes is a success holding false, not an error.
  EXPECT_FALSE(*dropped);
  EXPECT_TRUE(cap.contains(core::log::Level::Info, local_drop::kLogTarget, local_drop::kDropEnded,
                           {{"hr", "cancel"}, {"effect", "none"}, {"feedback", 0}, {"last", "none"}}))
      << cap.dump();
}

}  // namespace
}  // namespace kestrune::app::dragdrop::win

/*
 * Runs the file fetch of a drop on a thread of its own and checks what the job's slot holds
 * before, during and after it. The fetch tests fill a job with items and a callback that notes
 * each index and name it is asked for, start the thread, wait on the event and then read the
 * outcome. Job and event are shared with the thread by shared_ptr; the outcome stays empty and the
 * event unsignalled until the fetch is over. The last test takes the event alone.
 */
#include "app/dragdrop/fetch_files.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::dragdrop {
namespace {

using namespace std::chrono_literals;

// `asked` is written on the fetch thread and read by a test only after run_fetch has joined it, so
// it needs no lock.
struct FetchRun {
  std::shared_ptr<FetchJob> job = std::make_shared<FetchJob>();
  std::shared_ptr<OneShotEvent> wake = std::make_shared<OneShotEvent>();
  std::vector<std::pair<std::size_t, std::string>> asked;
};

// Starts the thread as the drop side does, waits on the event, then reads the slot.
std::optional<FetchResult> run_fetch(FetchRun& run) {
  std::thread t(fetch_files_thread, run.job, run.wake);
  // The wait's result is kept and checked after the join, since the thread's own copies of both
  // pointers are gone for certain only once it has ended.
  const bool woke = run.wake->wait_for(10s);
  t.join();
  EXPECT_TRUE(woke);
  // The thread let go of both.
  EXPECT_EQ(run.job.use_count(), 1);
  EXPECT_EQ(run.wake.use_count(), 1);
  return run.job->outcome();
}

TEST(FetchFiles, NoItemsIsSuccessAtOnce) {
  core::log::CaptureSink cap;
  FetchRun run;
  run.job->fetch = [&](std::size_t i, const std::string& name) -> FetchResult {
    run.asked.emplace_back(i, name);
    return {};
  };
  EXPECT_EQ(run.job->outcome(), std::nullopt);
  const auto outcome = run_fetch(run);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok());
  EXPECT_TRUE(run.asked.empty());
  EXPECT_EQ(cap.count(core::log::Level::Info, kDragLogTarget, kFetchFailedLog), 0u);
}

TEST(FetchFiles, TheFirstFailureEndsTheFetch) {
  core::log::CaptureSink cap;
  FetchRun run;
  run.job->items = {{"a.txt"}, {"b.txt"}, {"c.txt"}};
  run.job->fetch = [&](std::size_t i, const std::string& name) -> FetchResult {
    run.asked.emplace_back(i, name);
    // The drop side must not see an outcome while items are still coming.
    EXPECT_EQ(run.job->outcome(), std::nullopt);
    EXPECT_FALSE(run.wake->signalled());
    // Index 1 is b.txt: it is asked for and fails, so c.txt at index 2 must not be asked for.
    if (i == 1) return err(std::string("the host closed the transfer"));
    return {};
  };
  const auto outcome = run_fetch(run);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "the host closed the transfer");
  EXPECT_EQ(run.asked, (std::vector<std::pair<std::size_t, std::string>>{{0, "a.txt"}, {1, "b.txt"}}));
  EXPECT_TRUE(cap.contains(core::log::Level::Info, kDragLogTarget, kFetchFailedLog,
                           {{"e", "the host closed the transfer"}}))
      << cap.dump();
}

TEST(FetchFiles, AllItemsInOrderOnSuccess) {
  FetchRun run;
  run.job->items = {{"x"}, {"y"}, {"z"}};
  run.job->fetch = [&](std::size_t i, const std::string& name) -> FetchResult {
    run.asked.emplace_back(i, name);
    return {};
  };
  const auto outcome = run_fetch(run);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->ok());
  EXPECT_EQ(run.asked, (std::vector<std::pair<std::size_t, std::string>>{{0, "x"}, {1, "y"}, {2, "z"}}));
}

TEST(OneShotEvent, StaysSignalledAndTimesOutUnsignalled) {
  OneShotEvent e;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  e.signal();
  // A wait does not use up the signal: a zero timeout succeeds, and so does the next wait.
  EXPECT_TRUE(e.wait_for(0ms));
  EXPECT_TRUE(e.wait_for(10s));
  EXPECT_TRUE(e.signalled());

  // A waiter that started before the signal is woken by it.
  OneShotEvent later;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    later.signal();
  });
  EXPECT_TRUE(later.wait_for(10s));
  t.join();
}

}  // namespace
}  // namespace kestrune::app::dragdrop

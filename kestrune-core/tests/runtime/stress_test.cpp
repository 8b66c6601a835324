#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/race.hpp"

namespace kestrune::core::runtime {
namespace {

using namespace std::chrono_literals;

// Many producers on the worker pool, one consumer: every value arrives once.
TEST(RuntimeStress, BoundedChannelAcrossThreadsLosesNothing) {
  Runtime rt(4, 2);
  auto [tx, rx] = make_channel<int>(4);
  constexpr int kProducers = 6, kEach = 300;
  std::promise<std::set<int>> done;
  auto fut = done.get_future();
  spawn(executor(rt), [&, r = std::move(rx)]() mutable -> Task<> {
    std::set<int> got;
    while (auto v = co_await r.receive()) got.insert(*v);
    done.set_value(std::move(got));
  });
  for (int p = 0; p < kProducers; ++p) {
    spawn(executor(rt), [p, t = tx]() mutable -> Task<> {
      for (int i = 0; i < kEach; ++i) co_await t.send(p * kEach + i);
    });
  }
  tx = Sender<int>();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fut.get().size(), static_cast<std::size_t>(kProducers * kEach));
  rt.shutdown();
}

// Receives racing short real deadlines while producers send from other
// threads: whatever the deadline took, the value is either received or still queued.
TEST(RuntimeStress, DeadlineRacesNeverEatValues) {
  Runtime rt(4, 2);
  auto [tx, rx] = make_unbounded_channel<int>();
  constexpr int kValues = 400;
  std::atomic<int> received{0};
  std::promise<void> done;
  auto fut = done.get_future();
  spawn(executor(rt), [&, r = std::move(rx)]() mutable -> Task<> {
    int timeouts = 0;
    while (received.load() < kValues) {
      auto v = co_await with_timeout(system_clock(), 50us, r.receive());
      if (v) {
        if (*v) ++received;
      } else {
        ++timeouts;
      }
    }
    done.set_value();
  });
  spawn(executor(rt), [&, t = tx]() mutable -> Task<> {
    for (int i = 0; i < kValues; ++i) {
      t.try_send(i);
      if (i % 16 == 0) co_await system_clock().sleep_for(20us);
    }
  });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(received.load(), kValues);
  rt.shutdown();
}

// Both sides of a race ending at the same moment on different worker
// threads: the winner cancels the loser while the loser's own completion may
// be running. Many such races at once must neither crash nor lose a result.
TEST(RuntimeStress, RacesWhoseSidesEndTogetherOnManyThreads) {
  Runtime rt(4, 1);
  constexpr int kTasks = 16, kEach = 200;
  std::atomic<int> finished{0};
  std::atomic<int> ended{0};
  std::promise<void> done;
  auto fut = done.get_future();
  for (int t = 0; t < kTasks; ++t) {
    spawn(executor(rt), [&]() -> Task<> {
      for (int i = 0; i < kEach; ++i) {
        const Winner w = co_await with_timeout(system_clock(), 100us, system_clock().sleep_for(100us));
        if (w == Winner::Operation || w == Winner::Deadline) ++finished;
      }
      if (++ended == kTasks) done.set_value();
    });
  }
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(finished.load(), kTasks * kEach);
  rt.shutdown();
}

// A runtime destroyed while its tasks are everywhere at once: between the
// two pools, parked on strands, racing timers, queued and never started.
// Every handler still queued is destroyed while both pools stand, and no
// handler runs once the destructor has returned. Under the sanitizer a
// handler freed after its pool, or one still running, is an error.
TEST(RuntimeStress, ManyShortLivedRuntimesTearDownCleanly) {
  constexpr int kRuntimes = 1000;
  constexpr int kTasks = 6;
  auto active = std::make_shared<std::atomic<int>>(0);
  struct Inside {
    std::shared_ptr<std::atomic<int>> n;
    explicit Inside(std::shared_ptr<std::atomic<int>> a) : n(std::move(a)) { ++*n; }
    ~Inside() { --*n; }
  };
  for (int round = 0; round < kRuntimes; ++round) {
    std::atomic<int> started{0};
    {
      Runtime rt(2, 2);
      for (int t = 0; t < kTasks; ++t) {
        spawn(executor(rt), [&rt, &started, active, t]() -> Task<> {
          ++started;
          for (int hop = 0;; ++hop) {
            auto work = [active] {
              Inside in(active);
              std::this_thread::yield();
              return 1;
            };
            const int got = co_await run_blocking(std::move(work), rt);
            Inside in(active);
            if (got != 1) co_return;
            if ((hop + t) % 3 == 0) {
              auto sleeping = system_clock().sleep_for(20us);
              auto other = system_clock().sleep_for(10us);
              (void)co_await race(std::move(sleeping), std::move(other));
            }
          }
        });
      }
      // Some rounds end before any task ran, others in the middle of them.
      if (round % 2 == 1) {
        while (started.load() == 0) std::this_thread::yield();
      }
    }
    ASSERT_EQ(active->load(), 0) << "a handler still ran after its runtime was destroyed (round " << round << ")";
  }
}

}  // namespace
}  // namespace kestrune::core::runtime

/*
 * The tests run coroutines against AsyncMutex and Notify and check who gets through, in what
 * order, and what happens to a grant or wake-up when its waiter gives up. Most of them put tasks
 * on one io_context that the test thread drives: start queues a task, settle runs it until it
 * parks or ends, then the test changes something and settles again. Nothing moves between settles,
 * so the recorded order is repeatable. Deadlines come from a ManualClock, while the exclusion test
 * uses a real thread pool.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "support.hpp"

namespace kestrune::core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;
using Task = boost::asio::awaitable<void>;

TEST(AsyncMutex, GrantsInArrivalOrder) {
  boost::asio::io_context ctx;
  AsyncMutex mu;
  auto holder = mu.try_acquire();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    start(ctx, [&, i]() -> Task {
      auto g = co_await mu.acquire();
      order.push_back(i);
      // A newcomer arriving while the lock is held queues behind everyone.
      if (i == 0) {
        start(ctx, [&]() -> Task {
          auto g2 = co_await mu.acquire();
          order.push_back(100);
        });
      }
    });
    // Settling in each pass parks waiter i before waiter i + 1 starts, which is what fixes the
    // arrival order.
    settle(ctx);
  }
  EXPECT_EQ(mu.waiting(), static_cast<std::size_t>(kWaiters));
  EXPECT_FALSE(mu.try_acquire());
  // Each guard is released as its coroutine ends and lets the next waiter in, so this one release
  // and one settle drain all seven.
  holder.reset();
  settle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 100}));
  EXPECT_TRUE(mu.try_acquire());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  boost::asio::io_context ctx;
  ManualClock clock;
  AsyncMutex mu;
  auto holder = mu.try_acquire();
  std::vector<std::string> events;
  start(ctx, [&]() -> Task {
    auto won = co_await with_timeout(clock, 5s, mu.acquire());
    events.push_back(won ? "first got it" : "first gave up");
  });
  // The first task must be queued, with its deadline set, before the second starts and the clock
  // moves.
  settle(ctx);
  start(ctx, [&]() -> Task {
    auto g = co_await mu.acquire();
    events.push_back("second got it");
  });
  settle(ctx);
  clock.advance(5s);
  settle(ctx);
  EXPECT_EQ(events, std::vector<std::string>{"first gave up"});
  // The holder still has the lock, so the one waiter left is the second task. An entry left by the
  // first could take the grant and leave the second parked.
  EXPECT_EQ(mu.waiting(), 1u);
  holder.reset();
  settle(ctx);
  EXPECT_EQ(events, (std::vector<std::string>{"first gave up", "second got it"}));
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  boost::asio::thread_pool pool(4);
  AsyncMutex mu;
  int counter = 0;  // guarded by mu only
  int inside = 0;
  bool overlapped = false;
  constexpr int kTasks = 8, kRounds = 200;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(boost::asio::co_spawn(
        pool,
        [&]() -> Task {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await mu.acquire();
            // The plain ints rely on the guard, which lives to the end of each round. Two tasks
            // inside at once would show up as an inside value of 2.
            if (++inside != 1) overlapped = true;
            ++counter;
            --inside;
          }
        },
        boost::asio::use_future));
  }
  // The time limit turns a lost grant into a failure instead of a hang.
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(Notify, WakeBeforeWaitIsStoredOnce) {
  boost::asio::io_context ctx;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  int woke = 0;
  // Both tasks do the same, so it doesn't matter which takes the stored permit: one passes and the
  // other parks.
  for (int i = 0; i < 2; ++i) {
    start(ctx, [&]() -> Task {
      co_await n.notified();
      ++woke;
    });
  }
  settle(ctx);
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(n.waiting(), 1u);
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(woke, 2);
}

TEST(Notify, NotifyOneWakesLongestWaiter) {
  boost::asio::io_context ctx;
  Notify n;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    start(ctx, [&, i]() -> Task {
      co_await n.notified();
      order.push_back(i);
    });
    settle(ctx);
  }
  n.notify_one();
  settle(ctx);
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(Notify, NotifyAllWakesEveryoneAndStoresOnePermit) {
  boost::asio::io_context ctx;
  Notify n;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    start(ctx, [&]() -> Task {
      co_await n.notified();
      ++woke;
    });
  }
  settle(ctx);
  n.notify_all();
  settle(ctx);
  EXPECT_EQ(woke, 3);
  for (int i = 0; i < 2; ++i) {
    start(ctx, [&]() -> Task {
      co_await n.notified();
      ++woke;
    });
  }
  settle(ctx);
  EXPECT_EQ(woke, 4);  // the stored permit served one late waiter
  EXPECT_EQ(n.waiting(), 1u);
}

TEST(Notify, SingleWakeOfACancelledWaiterPassesOn) {
  boost::asio::io_context ctx;
  ManualClock clock;
  Notify n;
  std::vector<std::string> events;
  start(ctx, [&]() -> Task {
    auto w = co_await with_timeout(clock, 1s, n.notified());
    events.push_back(w == Winner::Operation ? "a woke" : "a timed out");
  });
  start(ctx, [&]() -> Task {
    co_await n.notified();
    events.push_back("b woke");
  });
  settle(ctx);
  // Deadline and wake land together: whichever wins, the wake is not lost.
  clock.advance(1s);
  n.notify_one();
  settle(ctx);
  // Task a records an event either way, b only when woken. Two events with a single wake among
  // them therefore mean that a timed out and b got the wake.
  ASSERT_EQ(events.size(), 2u) << (events.empty() ? "" : events[0]);
  EXPECT_EQ(std::count(events.begin(), events.end(), "b woke") + std::count(events.begin(), events.end(), "a woke"), 1);
}

}  // namespace
}  // namespace kestrune::core::runtime

/*
 * Exercises timers, deadlines, owner-bound loops, blocking work and waiting primitives, mostly on
 * one thread with a ManualClock instead of real time. A typical test starts coroutines on a local
 * io_context, settles so that they reach their waits, advances the clock, and settles again before
 * it looks at the results. Skipping a settle changes the meaning, because a sleep has to be
 * registered before the clock moves and a due timer still has to resume its coroutine. The
 * ProcessRuntime tests use real threads instead and wait on futures with a bound, so a hang shows
 * as a failure.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/weak_task.hpp"
#include "support.hpp"

namespace kestrune::core::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;
using VoidTask = boost::asio::awaitable<void>;

constexpr auto kAuthTimeout = 60s;

TEST(ManualClockTimers, FireInDeadlineOrderOnlyWhenAdvanced) {
  boost::asio::io_context ctx;
  ManualClock clock;
  std::vector<int> fired;
  // The two 10 s sleeps cover equal deadlines. The value s is captured by copy because the
  // coroutines resume after the loop variable is gone.
  for (int s : {30, 10, 20, 10}) {
    start(ctx, [&, s]() -> VoidTask {
      co_await clock.sleep_for(std::chrono::seconds(s));
      fired.push_back(s);
    });
  }
  settle(ctx);
  EXPECT_EQ(clock.pending_timers(), 4u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + 10s);
  clock.advance(9s);
  settle(ctx);
  EXPECT_TRUE(fired.empty());
  // 9 s + 51 s = 60 s, past the longest sleep, so all four come due in one step. The order in
  // fired must then come from the deadlines, not from the start order 30, 10, 20, 10.
  clock.advance(51s);
  settle(ctx);
  EXPECT_EQ(fired, (std::vector<int>{10, 10, 20, 30}));
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(ManualClockTimers, PastDeadlineCompletesAtOnceAndBaseClockDrivesTimers) {
  boost::asio::io_context ctx;
  platform::sim::ManualClock base;
  ManualClock clock(base);
  bool done = false;
  start(ctx, [&]() -> VoidTask {
    // If this past deadline waited for the clock to move, the 5 s sleep would begin only after the
    // advance below, and done would stay false.
    co_await clock.sleep_until(clock.now() - 1s);
    co_await clock.sleep_for(5s);
    done = true;
  });
  settle(ctx);
  EXPECT_FALSE(done);
  base.advance(5s);  // advancing the platform clock is enough
  settle(ctx);
  EXPECT_TRUE(done);
}

TEST(Deadline, WaitsAtMostSixtySecondsWithoutWaiting) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<std::string>(4);
  // Outer: finished yet; middle: the operation won; inner: what receive gave.
  std::optional<std::optional<std::optional<std::string>>> outcome;
  start(ctx, [&, r = std::move(rx)]() mutable -> VoidTask {
    outcome = co_await with_timeout(clock, kAuthTimeout, r.receive());
  });
  settle(ctx);
  EXPECT_EQ(clock.pending_timers(), 1u);
  // Stops at 59.999 s, where the outer optional must still be empty; the next millisecond lands
  // exactly on the limit.
  clock.advance(kAuthTimeout - 1ms);
  settle(ctx);
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  settle(ctx);
  // Fatal on failure, because the next check dereferences outcome.
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // the deadline won
  EXPECT_EQ(clock.pending_timers(), 0u);
  // The abandoned receive took nothing out of the channel.
  EXPECT_EQ(tx.try_send("late"), TrySend::Closed);  // receiver was moved into the task and is gone
}

TEST(Deadline, OperationWinsAndItsTimerGoesAway) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(4);
  std::optional<std::optional<std::optional<int>>> outcome;
  start(ctx, [&]() -> VoidTask { outcome = co_await with_timeout(clock, 10s, rx.receive()); });
  settle(ctx);
  // Only 3 s of the 10 s pass, so the timer is still pending when the value arrives. The count of
  // 0 at the end therefore means that it was removed, not that it fired.
  clock.advance(3s);
  ASSERT_EQ(tx.try_send(42), TrySend::Sent);
  settle(ctx);
  ASSERT_TRUE(outcome && *outcome);
  // Compares the innermost optional itself with 42, so an empty receive fails the check without
  // being dereferenced.
  EXPECT_EQ(**outcome, 42);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(Deadline, VariantResultComesBackWhole) {
  // A message type is a variant; the race must hand it back as it was sent.
  using Msg = std::variant<int, std::string>;
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<Msg>(4);
  std::optional<std::optional<std::optional<Msg>>> outcome;
  start(ctx, [&]() -> VoidTask { outcome = co_await with_timeout(clock, 10s, rx.receive()); });
  settle(ctx);
  ASSERT_EQ(tx.try_send(Msg(std::string("Ok"))), TrySend::Sent);
  settle(ctx);
  // All three layers are checked because the next line dereferences all three.
  ASSERT_TRUE(outcome && *outcome && **outcome);
  EXPECT_EQ(std::get<std::string>(***outcome), "Ok");
}

TEST(Deadline, ValueArrivingWithTheDeadlineIsNeverLost) {
  // Both finish in the same turn: whichever wins, the value stays received or queued.
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(4);
  std::optional<std::optional<std::optional<int>>> outcome;
  start(ctx, [&]() -> VoidTask { outcome = co_await with_timeout(clock, 1s, rx.receive()); });
  settle(ctx);
  // No settle comes between this advance and the send, so the timer is due and the value is queued
  // before the task gets to run again.
  clock.advance(1s);
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  settle(ctx);
  ASSERT_TRUE(outcome);
  // Either winner is accepted. The task borrowed rx by reference, so the channel can still be read
  // here if the deadline won.
  if (*outcome) {
    EXPECT_EQ(**outcome, 7);
  } else {
    EXPECT_EQ(rx.try_receive(), 7);
  }
}

TEST(Deadline, VoidOperationReportsTheWinner) {
  boost::asio::io_context ctx;
  ManualClock clock;
  std::vector<Winner> winners;
  start(ctx, [&]() -> VoidTask {
    // An operation without a result reports a Winner instead of an optional.
    winners.push_back(co_await with_timeout(clock, 5s, clock.sleep_for(1s)));
    winners.push_back(co_await with_timeout(clock, 5s, clock.sleep_for(9s)));
  });
  // Small steps are needed because the second race registers its timers only after the first has
  // ended. The first sleep ends at 1 s; the second race then has its deadline at 6 s, ahead of its
  // sleep's end at 10 s.
  for (int i = 0; i < 12; ++i) {
    settle(ctx);
    clock.advance(1s);
  }
  settle(ctx);
  EXPECT_EQ(winners, (std::vector<Winner>{Winner::Operation, Winner::Deadline}));
}

struct Owner {
  int beats = 0;
};

TEST(WeakLoop, EndsWhenTheOwnerIsDropped) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto owner = std::make_shared<Owner>();
  bool ended = false;
  boost::asio::co_spawn(
      ctx,
      weak_loop(
          std::weak_ptr(owner),
          [&]() -> boost::asio::awaitable<bool> {
            // The wait uses only the clock. The owner is passed to the body below as a strong
            // pointer for one round at a time.
            co_await clock.sleep_for(10s);
            co_return true;
          },
          [](std::shared_ptr<Owner> o) -> boost::asio::awaitable<bool> {
            ++o->beats;
            co_return true;
          }),
      [&](std::exception_ptr e) {
        ended = true;
        // A normal end passes a null pointer. Anything else is thrown out of the handler, so a
        // failing loop cannot pass for one that ended in order.
        if (e) std::rethrow_exception(e);
      });
  settle(ctx);
  clock.advance(10s);
  settle(ctx);
  clock.advance(10s);
  settle(ctx);
  EXPECT_EQ(owner->beats, 2);
  EXPECT_EQ(owner.use_count(), 1);  // the loop holds no strong reference while it waits
  std::weak_ptr<Owner> watch = owner;
  owner.reset();
  EXPECT_TRUE(watch.expired());
  // Dropping the owner does not wake the loop. It finds the owner gone when its current 10 s wait
  // is over, hence the further advance.
  EXPECT_FALSE(ended);
  clock.advance(10s);
  settle(ctx);
  EXPECT_TRUE(ended);
}

TEST(WeakLoop, BodyCanEndTheLoop) {
  boost::asio::io_context ctx;
  auto owner = std::make_shared<Owner>();
  bool ended = false;
  boost::asio::co_spawn(
      ctx,
      weak_loop(
          std::weak_ptr(owner), []() -> boost::asio::awaitable<bool> { co_return true; },
          [](std::shared_ptr<Owner> o) -> boost::asio::awaitable<bool> { co_return ++o->beats < 3; }),
      [&](std::exception_ptr) { ended = true; });
  settle(ctx);
  EXPECT_TRUE(ended);
  // The body answers true at beats 1 and 2 and false at 3. The owner is still alive here, so it is
  // that answer which stopped the loop.
  EXPECT_EQ(owner->beats, 3);
}

TEST(ProcessRuntime, BlockingWorkRunsOffTheWorkers) {
  Runtime rt(2, 2);
  auto fut = boost::asio::co_spawn(
      boost::asio::make_strand(executor(rt)),
      [&]() -> boost::asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        // Read before the first co_await, since a coroutine on a pool may resume on a different
        // thread.
        auto worker = std::this_thread::get_id();
        auto blocking = co_await run_blocking([] { return std::this_thread::get_id(); }, rt);
        // A callable that returns nothing must be awaitable too.
        co_await run_blocking([] {}, rt);
        co_return std::pair{worker, blocking};
      },
      boost::asio::use_future);
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto [worker, blocking] = fut.get();
  EXPECT_NE(worker, blocking);
  rt.shutdown();
}

TEST(ProcessRuntime, SpawnBlockingRunsOnTheBlockingPool) {
  std::promise<bool> ran;
  auto fut = ran.get_future();
  spawn_blocking([&] { ran.set_value(true); });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(ProcessRuntime, SpawnedTasksRunAndRealTimersFire) {
  std::promise<int> done;
  auto fut = done.get_future();
  spawn([&]() -> VoidTask {
    // A real timer of a few milliseconds: the system clock's timers work.
    co_await system_clock().sleep_for(2ms);
    auto v = co_await run_blocking([] { return 41; });
    done.set_value(v + 1);
  });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 42);
}

TEST(ProcessRuntime, BlockingWorkKeepsWhatItCaptured) {
  // Captures that own memory must live until the blocking call returns.
  std::promise<std::string> done;
  auto fut = done.get_future();
  spawn([&]() -> VoidTask {
    std::string total;
    for (int i = 0; i < 200; ++i) {
      // 64 characters exceed the usual in-object string buffers, so the captured data lives on the
      // heap. The letter cycles through the alphabet: round 199 gives 199 % 26 = 17, which is 'r'.
      auto owned = std::make_shared<std::vector<std::string>>(8, std::string(64, static_cast<char>('a' + i % 26)));
      std::string label = "round " + std::to_string(i);
      // Named, not a temporary inside co_await (see run_blocking).
      auto work = [owned, label] { return label + ":" + (*owned)[7].substr(0, 3); };
      // Overwritten in each round, so only the text of round 199 is compared at the end.
      total = co_await run_blocking(std::move(work));
    }
    done.set_value(total);
  });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "round 199:rrr");
}

TEST(Sigpipe, WriteToAClosedPipeIsAnError) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the changed signal handling stays out of the other
  // tests. Exit code 0 means EPIPE, 1 any other outcome of the write and 2 that no pipe could be
  // made. Death by SIGPIPE is no normal exit and fails the match.
  EXPECT_EXIT(
      {
        ignore_sigpipe();
        int fds[2];
        if (::pipe(fds) != 0) std::exit(2);
        ::close(fds[0]);
        char c = 'x';
        auto n = ::write(fds[1], &c, 1);
        std::exit(n < 0 && errno == EPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrune::core::runtime

#include "kestrune-core/runtime/async_mutex.hpp"
#include "kestrune-core/runtime/interval.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::core::runtime {
namespace {

TEST(Interval, TicksAtOnceThenEveryPeriodSkippingMissedTicks) {
  boost::asio::io_context ctx;
  ManualClock clock;
  const auto t0 = clock.now();
  std::vector<std::chrono::seconds> ticks;
  Interval every(clock, 10s);
  start(ctx, [&]() -> VoidTask {
    for (;;) {
      co_await every.tick();
      ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0));
    }
  });
  settle(ctx);
  clock.advance(10s);
  settle(ctx);
  clock.advance(35s);  // 20 s and 30 s and 40 s were missed: one tick, then on from now
  settle(ctx);
  // This reaches 54 s and must give no tick: after the late tick at 45 s the next is due at 55 s,
  // not at 50 s as on the first schedule.
  clock.advance(9s);
  settle(ctx);
  clock.advance(1s);
  settle(ctx);
  EXPECT_EQ(ticks, (std::vector<std::chrono::seconds>{0s, 10s, 45s, 55s}));
}

TEST(Shutdown, PendingWaitsAreTornDownCleanly) {
  ManualClock clock;
  AsyncMutex mu;
  Notify n;
  auto [tx, rx] = make_channel<int>(1);
  // Held throughout the block, so that the acquire below has to wait.
  auto guard = mu.try_acquire();
  {
    boost::asio::io_context ctx;
    start(ctx, [&]() -> VoidTask { co_await clock.sleep_for(1h); });
    start(ctx, [&]() -> VoidTask { auto g = co_await mu.acquire(); });
    start(ctx, [&]() -> VoidTask { co_await n.notified(); });
    start(ctx, [&]() -> VoidTask { co_await rx.receive(); });
    start(ctx, [&]() -> VoidTask { co_await with_timeout(clock, 1h, n.notified()); });
    settle(ctx);
    // One timer is the plain sleep, the other the deadline of the raced wait. The two waiters on n
    // are likewise the plain and the raced one.
    EXPECT_EQ(clock.pending_timers(), 2u);
    EXPECT_EQ(n.waiting(), 2u);
  }
  // Leaving the block destroyed the context together with the suspended coroutines, and each wait
  // must have removed itself from its primitive.
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(n.waiting(), 0u);
  EXPECT_EQ(mu.waiting(), 0u);
  // With the guard released the mutex must be free; a waiter that was torn down must not have been
  // given the lock.
  guard.reset();
  EXPECT_TRUE(mu.try_acquire());
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);

  // And the other way round: the primitives go first, the suspended tasks later.
  boost::asio::io_context ctx;
  {
    auto clock2 = std::make_unique<ManualClock>();
    auto mu2 = std::make_unique<AsyncMutex>();
    auto held = mu2->try_acquire();
    auto [tx2, rx2] = make_channel<int>(1);
    // The raw pointer is copied into the task, which stays suspended until ctx is destroyed, after
    // clock2 and mu2 are gone.
    start(ctx, [c = clock2.get()]() -> VoidTask { co_await c->sleep_for(1h); });
    start(ctx, [m = mu2.get()]() -> VoidTask { auto g = co_await m->acquire(); });
    start(ctx, [r = std::move(rx2)]() mutable -> VoidTask { co_await r.receive(); });
    settle(ctx);
  }
}

TEST(MillisClock, CountsFromTheFirstReadingInWholeMilliseconds) {
  ManualClock clock;
  MillisClock ms(clock);
  clock.advance(10s);  // before the first reading: not counted
  EXPECT_EQ(ms.now_ms(), 0u);
  struct Step {
    std::chrono::nanoseconds advance;
    std::uint64_t ms;
  };
  // Fractions carry over between readings: 999'999 ns leaves 1500 unchanged, and 1 ns more
  // completes the millisecond and gives 1501.
  const Step steps[] = {{1500ms, 1500}, {999'999ns, 1500}, {1ns, 1501}, {1h, 3'601'501}, {0ns, 3'601'501}};
  for (const Step& step : steps) {
    clock.advance(step.advance);
    EXPECT_EQ(ms.now_ms(), step.ms) << step.advance.count();
  }
  // Another reader of the same clock keeps its own start.
  MillisClock other(clock);
  EXPECT_EQ(other.now_ms(), 0u);
  clock.advance(2ms);
  EXPECT_EQ(other.now_ms(), 2u);
  EXPECT_EQ(ms.now_ms(), 3'601'503u);
}

TEST(MillisClock, MillisBetweenSplitsSecondsAndNanoseconds) {
  const MonoTime start = platform::system_clock().now();
  struct Case {
    std::chrono::nanoseconds after;
    std::uint64_t ms;
  };
  // Part milliseconds are cut off, not rounded: 1 s + 999'999'999 ns gives 1999. An end before the
  // start gives 0 rather than wrapping the unsigned result.
  const Case cases[] = {{0ns, 0},        {999'999ns, 0},           {1ms, 1},
                        {1s + 999'999'999ns, 1999}, {-1s, 0}, {86'400s + 7ms, 86'400'007}};
  for (const Case& c : cases) EXPECT_EQ(millis_between(start, start + c.after), c.ms) << c.after.count();
}

TEST(MillisClock, TheProcessWideOneReadsTheSystemClock) {
  EXPECT_EQ(&system_millis_clock(), &system_millis_clock());
  const std::uint64_t first = now_ms();
  const std::uint64_t second = now_ms();
  // Both readings may fall within the same millisecond, so equal values are allowed.
  EXPECT_LE(first, second);
  // Started by the first reading in this process: far below a day.
  EXPECT_LT(second, 86'400'000u);
}

}  // namespace
}  // namespace kestrune::core::runtime

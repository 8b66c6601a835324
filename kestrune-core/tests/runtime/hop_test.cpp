/*
 * Checks that work moved to another executor, or raced against other work, brings back its result
 * or failure, and that cancelling the caller reaches what it waits for. The cancellation tests
 * start a coroutine through spawn_abortable, which gives it a strand and a signal of its own, and
 * end it with abort, which posts the signal to that same strand. Some tests step a local
 * io_context by hand, while others run on a Runtime with real threads. The last one combines hops,
 * races and aborts from many threads at once.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "support.hpp"

namespace kestrune::core::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::start;

// A task with a cancellation of its own, emitted on its strand (as the
// application's task handles do), from any thread.
struct Abortable {
  explicit Abortable(const Executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  // Asio's signals and slots are not thread-safe, so this one is emitted only from the strand that
  // runs the coroutine.
  asio::cancellation_signal signal;
  // A plain bool is enough because it is written and read only on the strand.
  bool ended = false;
};

template <class F>
std::shared_ptr<Abortable> spawn_abortable(const Executor& ex, F body, std::function<void(std::exception_ptr)> end) {
  // The completion handler below shares ownership, so the strand and the signal outlive the
  // coroutine even if the caller drops its pointer.
  auto a = std::make_shared<Abortable>(ex);
  asio::co_spawn(a->strand, std::move(body), asio::bind_cancellation_slot(a->signal.slot(), [a, end](std::exception_ptr e) {
                   // Set before end is called. An abort that was posted earlier but runs later
                   // then sees it and emits nothing.
                   a->ended = true;
                   end(e);
                 }));
  return a;
}

void abort(const std::shared_ptr<Abortable>& a) {
  asio::post(a->strand, [a] {
    // Terminal is the one cancellation type that a coroutine started by co_spawn reacts to by
    // default.
    if (!a->ended) a->signal.emit(asio::cancellation_type::terminal);
  });
}

bool is_cancellation(std::exception_ptr e) {
  // A null pointer means that the task returned normally, which is not a cancellation.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<int> answer_after_a_turn(int v) {
  // The post suspends the coroutine once, so its caller has to wait for the answer instead of
  // getting it in the same step.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return v;
}

Task<int> fail_after_a_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("child failed");
}

TEST(Hop, AnswersTheChildsResultOrItsFailureOnTheOtherExecutor) {
  Runtime rt(2, 2);
  std::promise<bool> child_on_another_thread;
  std::promise<int> value;
  std::promise<std::string> failure;
  spawn(executor(rt), [&]() -> Task<> {
    const auto caller = std::this_thread::get_id();
    auto where = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
    // An awaitable starts only when it is awaited, so this call runs nothing yet and the thread id
    // is read on the blocking executor.
    auto asking = where();
    const std::thread::id child = co_await run_on(blocking_executor(rt), std::move(asking));
    child_on_another_thread.set_value(child != caller);
    auto answering = answer_after_a_turn(7);
    value.set_value(co_await run_on(executor(rt), std::move(answering)));
    try {
      auto failing = fail_after_a_turn();
      co_await on_own_strand(std::move(failing));
      failure.set_value("none");
    } catch (const std::runtime_error& e) {
      failure.set_value(e.what());
    }
  });
  auto t = child_on_another_thread.get_future();
  auto v = value.get_future();
  auto f = failure.get_future();
  // Only the last promise to be set needs a bounded wait; the other two have their values by then.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(t.get());
  EXPECT_EQ(v.get(), 7);
  EXPECT_EQ(f.get(), "child failed");
  rt.shutdown();
}

// The caller's cancellation reaches a child that is still waiting, which ends
// at once: nothing waits for a deadline of its own.
TEST(Hop, ACancelledCallerEndsItsWaitingChildAtOnce) {
  asio::io_context ctx;
  // Nothing ever signals this, so a cancellation is the only way for the child to end.
  Notify never;
  // Empty means still running. A null pointer inside would mean that the caller ended without an
  // error.
  std::optional<std::exception_ptr> caller_end;
  bool child_cancelled = false;
  auto task = spawn_abortable(
      ctx.get_executor(),
      [&]() -> Task<> {
        auto child = [&]() -> Task<> {
          try {
            co_await never.notified();
          } catch (const boost::system::system_error&) {
            child_cancelled = true;
            // Thrown on so that the child itself ends as cancelled instead of returning normally.
            throw;
          }
        };
        auto waiting = child();
        co_await on_own_strand(std::move(waiting));
      },
      [&](std::exception_ptr e) { caller_end = e; });
  settle(ctx);
  ASSERT_FALSE(caller_end);
  abort(task);
  // abort only posts to the strand, so the signal is emitted while this settles.
  settle(ctx);
  EXPECT_TRUE(child_cancelled);
  ASSERT_TRUE(caller_end);
  EXPECT_TRUE(is_cancellation(*caller_end));
}

TEST(Race, FirstToEndWinsAndTheLoserIsCancelledAndAwaited) {
  asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(4);
  bool loser_cancelled = false;
  // The index names the winning branch. Index 0 holds what receive answered, and monostate stands
  // for the sleeper, which has no result.
  std::optional<std::variant<std::optional<int>, std::monostate>> got;
  start(ctx, [&]() -> Task<> {
    auto sleeper = [&]() -> Task<> {
      try {
        co_await clock.sleep_for(5s);
      } catch (const boost::system::system_error&) {
        loser_cancelled = true;
        throw;
      }
    };
    auto receiving = rx.receive();
    auto sleeping = sleeper();
    got = co_await race(std::move(receiving), std::move(sleeping));
  });
  settle(ctx);
  ASSERT_FALSE(got);
  // The clock never moves in this test, so the sleeper cannot win and must be ended by the race.
  ASSERT_EQ(tx.try_send(3), TrySend::Sent);
  settle(ctx);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->index(), 0u);
  EXPECT_EQ(std::get<0>(*got), std::optional<int>(3));
  EXPECT_TRUE(loser_cancelled);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

// A race cancelled with its caller throws the cancellation as it is, not
// the pair of both branches' failures.
TEST(Race, ACancelledRaceThrowsOneCancellation) {
  asio::io_context ctx;
  Notify a, b;
  std::optional<std::exception_ptr> end;
  auto task = spawn_abortable(
      ctx.get_executor(),
      [&]() -> Task<> {
        auto wa = a.notified();
        auto wb = b.notified();
        (void)co_await race(std::move(wa), std::move(wb));
      },
      [&](std::exception_ptr e) { end = e; });
  settle(ctx);
  abort(task);
  settle(ctx);
  ASSERT_TRUE(end);
  // This holds only for a system_error with operation_aborted; an exception that bundles both
  // branches' failures would not pass.
  EXPECT_TRUE(is_cancellation(*end));
}

// Tasks on a runtime of several workers, each aborted from another thread at
// a random moment in the middle of its hops and races, whose children end
// about as the abort arrives: the hand-over of a cancellation meets the end
// of a child on another strand. Every task must end (aborted or done), and
// the sanitizer build must see no use of freed memory.
TEST(RuntimeStress, TasksAbortedInTheMiddleOfTheirRacesAcrossStrands) {
  Runtime rt(6, 4);
  constexpr int kRounds = 3000;
  // One thread for each task in flight: a thread starts its next task only after the previous one
  // has ended.
  constexpr int kInFlight = 24;
  // The counters are atomic because the completion handlers run on different strands, possibly at
  // the same time.
  std::atomic<int> ended{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> other_failures{0};
  std::promise<void> all_ended;
  auto fut = all_ended.get_future();
  auto on_end = [&](std::exception_ptr e) {
    if (e && is_cancellation(e)) {
      ++cancelled;
    } else if (e) {
      ++other_failures;
    }
    // The increment yields the new value, so exactly one handler sees kRounds and the promise is
    // set once.
    if (++ended == kRounds) all_ended.set_value();
  };
  auto body = [&rt](int round) {
    return [&rt, round]() -> Task<> {
      auto [tx, rx] = make_unbounded_channel<int>();
      for (int i = 0;; ++i) {
        // The round shifts the starting case, so early aborts do not all hit the same operation:
        // round 7 begins with case 2, then 3, 4, 0. The loop has no exit, so a task can end only
        // by an exception.
        switch ((round + i) % 5) {
          case 0: {
            auto op = answer_after_a_turn(i);
            (void)co_await with_timeout(system_clock(), 20us, std::move(op));
            break;
          }
          case 1: {
            (void)tx.try_send(i);
            // A value is already queued, so the receive can finish at about the same time as the
            // short sleep.
            auto receiving = rx.receive();
            auto sleeping = system_clock().sleep_for(10us);
            (void)co_await race(std::move(receiving), std::move(sleeping));
            break;
          }
          case 2: {
            auto work = [i] { return i * 2; };
            (void)co_await run_blocking(std::move(work), rt);
            break;
          }
          case 3: {
            auto op = answer_after_a_turn(i);
            (void)co_await run_on(executor(rt), std::move(op));
            break;
          }
          default: {
            auto sleeping = system_clock().sleep_for(5us);
            auto turning = answer_after_a_turn(i);
            (void)co_await race(std::move(sleeping), std::move(turning));
            break;
          }
        }
      }
    };
  };
  std::vector<std::thread> aborters;
  std::atomic<int> next{0};
  for (int t = 0; t < kInFlight; ++t) {
    aborters.emplace_back([&, t] {
      // Each thread has its own fixed seed, so its pauses repeat from run to run, though the
      // interleaving of threads does not.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::uniform_int_distribution<int> pause_us(0, 200);
      // The shared counter gives each round number to exactly one thread.
      for (int round = next++; round < kRounds; round = next++) {
        std::promise<void> gone;
        auto gone_fut = gone.get_future();
        // A std::function needs a copyable callable and a promise can only be moved, hence the
        // shared pointer around it.
        auto task = spawn_abortable(executor(rt), body(round), [&, g = std::make_shared<std::promise<void>>(std::move(gone))](std::exception_ptr e) {
          // Counted before the waiting thread is released, so once all the threads are joined the
          // totals cover every round that was waited for.
          on_end(e);
          g->set_value();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        abort(task);
        // Bounded: a task that does not end when aborted is the fault.
        if (gone_fut.wait_for(20s) != std::future_status::ready) return;
      }
    });
  }
  for (auto& a : aborters) a.join();
  // Not reached in time if a thread gave up on a stuck task; the message then shows how many did
  // end.
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready) << "ended: " << ended.load();
  // A task that returned normally would raise only ended, so this also shows that none left its
  // loop without being aborted.
  EXPECT_EQ(cancelled.load(), kRounds);
  EXPECT_EQ(other_failures.load(), 0);
  rt.shutdown();
}

}  // namespace
}  // namespace kestrune::core::runtime

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/select.hpp"
#include "support.hpp"

namespace kestrune::core::runtime {
namespace {

using testing::settle;
using testing::start;
using Task = boost::asio::awaitable<void>;
using namespace std::chrono_literals;

// An event: the value received, none when the queue ended.
using Ev = std::optional<int>;

// A channel as a select source: ready values first, then a receive.
Select<Ev>::Source channel_source(Receiver<int>& rx) {
  return {.poll = [&rx]() -> std::optional<Ev> {
            if (auto v = rx.try_receive()) return Ev(*v);
            return std::nullopt;
          },
          .wait = [&rx]() -> boost::asio::awaitable<Ev> { co_return co_await rx.receive(); }};
}

TEST(Select, EveryQueuedValueComesOutOnceInQueueOrderAndNoSourceStarves) {
  boost::asio::io_context ctx;
  auto [tx_a, rx_a] = make_channel<int>(64);
  auto [tx_b, rx_b] = make_channel<int>(64);
  Select<Ev> sel(12345);
  const auto a = sel.add(channel_source(rx_a));
  const auto b = sel.add(channel_source(rx_b));
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(tx_a.try_send(i), TrySend::Sent);
    ASSERT_EQ(tx_b.try_send(1000 + i), TrySend::Sent);
  }
  std::map<std::size_t, std::vector<int>> got;
  std::vector<std::size_t> first_half;
  start(ctx, [&]() -> Task {
    for (int i = 0; i < 100; ++i) {
      auto [src, ev] = co_await sel.next();
      got[src].push_back(ev.value());
      if (i < 50) first_half.push_back(src);
    }
  });
  settle(ctx);
  std::vector<int> want_a, want_b;
  for (int i = 0; i < 50; ++i) {
    want_a.push_back(i);
    want_b.push_back(1000 + i);
  }
  EXPECT_EQ(got[a], want_a);
  EXPECT_EQ(got[b], want_b);
  // Both were ready all along: both were served in the first 50 passes.
  EXPECT_GT(std::count(first_half.begin(), first_half.end(), a), 10);
  EXPECT_GT(std::count(first_half.begin(), first_half.end(), b), 10);
}

TEST(Select, ValuesThatArriveTogetherWhileWaitingAreAllDelivered) {
  // The waits are raced; both sources become ready before the race is
  // decided. Whatever the loser had taken must come out of the next call.
  for (std::uint32_t seed : {1u, 2u, 3u, 99u, 2654435769u}) {
    boost::asio::io_context ctx;
    auto [tx_a, rx_a] = make_channel<int>(8);
    auto [tx_b, rx_b] = make_channel<int>(8);
    auto [tx_c, rx_c] = make_channel<int>(8);
    Select<Ev> sel(seed);
    sel.add(channel_source(rx_a));
    sel.add(channel_source(rx_b));
    sel.add(channel_source(rx_c));
    std::vector<int> got;
    bool waiting = false;
    start(ctx, [&]() -> Task {
      for (int i = 0; i < 3; ++i) {
        waiting = true;
        auto [src, ev] = co_await sel.next();
        got.push_back(ev.value());
      }
    });
    settle(ctx);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(got.empty());
    tx_a.try_send(1);
    tx_b.try_send(2);
    tx_c.try_send(3);
    settle(ctx);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "seed " << seed;
  }
}

TEST(Select, ACancelledCallLosesNothing) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(8);
  Select<Ev> sel(7);
  sel.add(channel_source(rx));
  std::vector<std::optional<int>> got;
  start(ctx, [&]() -> Task {
    // The first wait gives up at its deadline.
    auto r = co_await with_timeout(clock, 100ms, sel.next());
    got.push_back(r ? r->second : std::nullopt);
    auto again = co_await sel.next();
    got.push_back(again.second);
  });
  settle(ctx);
  // The value and the deadline land in the same turn.
  tx.try_send(5);
  clock.advance(100ms);
  settle(ctx);
  ASSERT_EQ(got.size(), 1u);
  if (got[0]) {
    EXPECT_EQ(*got[0], 5);
    tx.try_send(6);
    settle(ctx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], 6);
  } else {
    settle(ctx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], 5);
  }
}

TEST(Select, TimersDisabledSourcesAndAnEndedQueue) {
  boost::asio::io_context ctx;
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(8);
  Select<std::optional<int>> sel(3);
  const auto q = sel.add(channel_source(rx));
  MonoTime due = clock.now() + 50ms;
  const auto timer = sel.add({.poll = [&]() -> std::optional<Ev> {
                                if (clock.now() < due) return std::nullopt;
                                due += 50ms;
                                return Ev(-1);
                              },
                              .wait = [&]() -> boost::asio::awaitable<Ev> {
                                co_await clock.sleep_until(due);
                                due += 50ms;
                                co_return Ev(-1);
                              }});
  std::vector<std::pair<std::size_t, Ev>> got;
  start(ctx, [&]() -> Task {
    got.push_back(co_await sel.next());
    // A disabled source is not looked at, even with a value waiting.
    sel.set_enabled(q, false);
    got.push_back(co_await sel.next());
    sel.set_enabled(q, true);
    sel.set_enabled(timer, false);
    for (int i = 0; i < 2; ++i) got.push_back(co_await sel.next());
  });
  settle(ctx);
  EXPECT_TRUE(got.empty());
  clock.advance(50ms);
  settle(ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::size_t, Ev>(timer, Ev(-1))));
  tx.try_send(9);
  settle(ctx);
  EXPECT_EQ(got.size(), 1u);
  clock.advance(50ms);
  settle(ctx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].first, timer);
  EXPECT_EQ(got[2], (std::pair<std::size_t, Ev>(q, Ev(9))));
  tx.close();
  settle(ctx);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], (std::pair<std::size_t, Ev>(q, std::nullopt)));
  // The timer stays off: its deadline passing wakes nothing.
  clock.advance(200ms);
  settle(ctx);
  EXPECT_EQ(got.size(), 4u);
}

// The sources a call can wait on with one waiter: a queue, a notify and a
// deadline of the manual clock, each polled and armed.
struct ArmedSources {
  explicit ArmedSources(std::uint32_t seed) : sel(seed) {
    queue = sel.add({.poll = [this]() -> std::optional<Ev> {
                       if (auto v = rx.try_receive()) return Ev(*v);
                       if (rx.drained()) return Ev(std::nullopt);
                       return std::nullopt;
                     },
                     .arm = [this](const std::shared_ptr<detail::Waiter>& w) { return rx.arm(w); },
                     .disarm = [this](const std::shared_ptr<detail::Waiter>& w) { rx.disarm(w); }});
    woken = sel.add({.poll = [this]() -> std::optional<Ev> {
                       if (notify.try_take()) return Ev(-1);
                       return std::nullopt;
                     },
                     .arm = [this](const std::shared_ptr<detail::Waiter>& w) { return notify.arm(w); },
                     .disarm = [this](const std::shared_ptr<detail::Waiter>& w) { notify.disarm(w); }});
    timer = sel.add({.poll = [this]() -> std::optional<Ev> {
                       if (clock.now() < due) return std::nullopt;
                       due += 1h;
                       return Ev(-2);
                     },
                     .arm = [this](const std::shared_ptr<detail::Waiter>& w) {
                       armed_timer = clock.wake_at(due, w, w_ex);
                       return false;
                     },
                     .disarm = [this](const std::shared_ptr<detail::Waiter>&) { armed_timer.reset(); }});
  }
  ManualClock clock;
  MonoTime due = clock.now() + 50ms;
  std::pair<Sender<int>, Receiver<int>> chan = make_channel<int>(8);
  Sender<int>& tx = chan.first;
  Receiver<int>& rx = chan.second;
  Notify notify;
  boost::asio::io_context ctx;
  boost::asio::any_io_executor w_ex = ctx.get_executor();
  std::unique_ptr<ArmedTimer> armed_timer;
  Select<Ev> sel;
  std::size_t queue = 0, woken = 0, timer = 0;
};

TEST(Select, ArmedSourcesWakeOneWaiterAndLoseNothing) {
  struct Case {
    const char* name;
    std::function<void(ArmedSources&)> act;  // while the call waits
    std::vector<Ev> want;                    // the events of the calls, in order of source value
  };
  const std::vector<Case> cases = {
      {"a value", [](ArmedSources& a) { a.tx.try_send(4); }, {Ev(4)}},
      {"a notify", [](ArmedSources& a) { a.notify.notify_one(); }, {Ev(-1)}},
      {"the deadline", [](ArmedSources& a) { a.clock.advance(50ms); }, {Ev(-2)}},
      {"the end of the queue", [](ArmedSources& a) { a.tx = Sender<int>(); }, {Ev(std::nullopt)}},
      // All in one turn: the one wake-up is shared, every event still comes out.
      {"all at once",
       [](ArmedSources& a) {
         a.notify.notify_one();
         a.tx.try_send(7);
         a.clock.advance(50ms);
       },
       {Ev(-2), Ev(-1), Ev(7)}},
  };
  for (std::uint32_t seed : {1u, 5u, 77u}) {
    for (const auto& c : cases) {
      ArmedSources a(seed);
      std::vector<Ev> got;
      start(a.ctx, [&]() -> Task {
        for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back((co_await a.sel.next()).second);
      });
      settle(a.ctx);
      ASSERT_TRUE(got.empty()) << c.name;
      // Parked on every source at once: no task of its own per source.
      EXPECT_EQ(a.notify.waiting(), 1u) << c.name;
      EXPECT_EQ(a.clock.pending_timers(), 1u) << c.name;
      c.act(a);
      settle(a.ctx);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want) << c.name << ", seed " << seed;
      // Done waiting: nothing is left armed anywhere.
      EXPECT_EQ(a.notify.waiting(), 0u) << c.name;
      EXPECT_EQ(a.clock.pending_timers(), 0u) << c.name;
    }
  }
}

TEST(Select, ACancelledArmedCallDisarmsAndLeavesTheEventsForTheNext) {
  ArmedSources a(3);
  std::vector<Ev> got;
  bool timed_out = false;
  ManualClock deadline_clock;
  start(a.ctx, [&]() -> Task {
    auto r = co_await with_timeout(deadline_clock, 10ms, a.sel.next());
    timed_out = !r;
    for (int i = 0; i < 2; ++i) got.push_back((co_await a.sel.next()).second);
  });
  settle(a.ctx);
  deadline_clock.advance(10ms);
  settle(a.ctx);
  ASSERT_TRUE(timed_out);
  // The next call is parked on its own: the abandoned one left nothing armed.
  EXPECT_EQ(a.notify.waiting(), 1u);
  EXPECT_EQ(a.clock.pending_timers(), 1u);
  a.notify.notify_one();
  a.tx.try_send(3);
  settle(a.ctx);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Ev>{Ev(-1), Ev(3)}));
}

// The same across threads: a producer on a pool, the
// call on a strand; every value comes out once, in order.
TEST(Select, ArmedSourcesOnAPoolSeeEveryValue) {
  Runtime rt(4, 1);
  constexpr int kValues = 20000;
  auto [tx, rx] = make_channel<int>(16);
  Notify notify;
  Select<Ev> sel(11);
  sel.add({.poll = [&]() -> std::optional<Ev> {
             if (auto v = rx.try_receive()) return Ev(*v);
             if (rx.drained()) return Ev(std::nullopt);
             return std::nullopt;
           },
           .arm = [&](const std::shared_ptr<detail::Waiter>& w) { return rx.arm(w); },
           .disarm = [&](const std::shared_ptr<detail::Waiter>& w) { rx.disarm(w); }});
  sel.add({.poll = [&]() -> std::optional<Ev> {
             if (notify.try_take()) return Ev(-1);
             return std::nullopt;
           },
           .arm = [&](const std::shared_ptr<detail::Waiter>& w) { return notify.arm(w); },
           .disarm = [&](const std::shared_ptr<detail::Waiter>& w) { notify.disarm(w); }});
  std::promise<std::vector<int>> done;
  auto fut = done.get_future();
  auto consume = [&]() -> Task {
    std::vector<int> got;
    for (;;) {
      auto [src, ev] = co_await sel.next();
      if (!ev) break;
      if (*ev != -1) got.push_back(*ev);
    }
    done.set_value(std::move(got));
  };
  boost::asio::co_spawn(boost::asio::make_strand(executor(rt)), consume(), boost::asio::detached);
  auto produce = [&, tx = std::move(tx)]() mutable -> Task {
    for (int i = 0; i < kValues; ++i) {
      (void)co_await tx.send(i);
      notify.notify_one();
    }
  };
  boost::asio::co_spawn(executor(rt), std::move(produce), boost::asio::detached);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  const auto got = fut.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
  rt.shutdown();
}

// On a plain pool (no strand), the waits of one call start on other
// threads and may finish there while the call is still starting the rest:
// sources whose wait answers at once, many calls. Every value still comes
// out once, in each source's order.
TEST(Select, OnAPoolWithWaitsThatAnswerAtOnceEveryValueComesOutOnceInOrder) {
  Runtime rt(4, 1);
  constexpr std::size_t kSources = 3;
  constexpr int kCalls = 20000;
  std::array<int, kSources> next_value{};  // each source has one wait out at a time
  Select<int> sel(99);
  for (std::size_t i = 0; i < kSources; ++i) {
    sel.add({.poll = nullptr, .wait = [&next_value, i]() -> boost::asio::awaitable<int> { co_return next_value[i]++; }});
  }
  std::promise<std::array<std::vector<int>, kSources>> done;
  auto fut = done.get_future();
  // Straight on the pool, not on a strand; the body outlives its coroutine.
  auto consume = [&]() -> Task {
    std::array<std::vector<int>, kSources> got;
    for (int i = 0; i < kCalls; ++i) {
      auto [src, v] = co_await sel.next();
      got.at(src).push_back(v);
    }
    done.set_value(std::move(got));
  };
  boost::asio::co_spawn(executor(rt), consume(), boost::asio::detached);
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  const auto got = fut.get();
  std::size_t total = 0;
  for (std::size_t i = 0; i < kSources; ++i) {
    total += got[i].size();
    for (std::size_t k = 0; k < got[i].size(); ++k) ASSERT_EQ(got[i][k], static_cast<int>(k)) << "source " << i;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kCalls));
  rt.shutdown();
}

}  // namespace
}  // namespace kestrune::core::runtime

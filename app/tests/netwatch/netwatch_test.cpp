// The network change watcher over the simulated route, and its real thread
// measuring toward loopback.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/netwatch/netwatch.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"
#include "platform/sim/network_route.hpp"

namespace kestrune::app::netwatch {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;

class Netwatch : public ::testing::Test {
 protected:
  void SetUp() override {
    route_.set_local_address(IpAddress::v4(192, 0, 2, 1));
    watcher_.measure_once();
  }
  // Shutting down here comes before any member is destroyed, so the watcher and clock that
  // launched coroutines refer to still exist.
  void TearDown() override { rt_.shutdown(); }

  // Bridges a coroutine to a blocking test: the task runs on the runtime and its result reaches
  // the future through the promise. T cannot be void, because the result of co_await is passed to
  // set_value.
  template <class T>
  std::future<T> launch(core::runtime::Task<T> task) {
    // The lambda and the coroutine outlive this call, so they share ownership of the promise.
    auto done = std::make_shared<std::promise<T>>();
    auto f = done->get_future();
    boost::asio::co_spawn(
        boost::asio::make_strand(core::runtime::executor(rt_)),
        [done, t = std::move(task)]() mutable -> core::runtime::Task<void> { done->set_value(co_await std::move(t)); },
        boost::asio::detached);
    return f;
  }
  // The subscription goes in as a parameter, not a capture: the closure is a temporary that dies
  // at the end of the statement while the coroutine may still be waiting. The caller must keep sub
  // alive until the future is ready.
  std::future<bool> next(Subscription& sub) {
    return launch([](Subscription& s) -> core::runtime::Task<bool> {
      co_await s.next_change();
      co_return true;
    }(sub));
  }
  // Measures at once, so every call with a new address is one observed change. nullopt stands for
  // no network.
  void move_to(std::optional<IpAddress> a) {
    route_.set_local_address(a);
    watcher_.measure_once();
  }

  core::log::CaptureSink log_;
  platform::sim::NetworkRoute route_;
  // Asks route_ anew at each measurement, so a test changes the answer by setting the route.
  Watcher watcher_{[this] { return route_.local_address(); }};
  core::runtime::ManualClock clock_;
  core::runtime::Runtime rt_{2, 1};
};

TEST_F(Netwatch, TheFirstMeasurementIsNoChangeAndAMoveIsLogged) {
  // The fixture's watcher has already measured, so the first-measurement rule needs a new one.
  Watcher fresh([this] { return route_.local_address(); });
  EXPECT_FALSE(fresh.measure_once());
  EXPECT_FALSE(fresh.measure_once());
  EXPECT_EQ(fresh.counter(), 0u);
  route_.set_local_address(IpAddress::v4(192, 0, 2, 2));
  EXPECT_TRUE(fresh.measure_once());
  EXPECT_EQ(fresh.counter(), 1u);
  EXPECT_TRUE(log_.contains(core::log::Level::Info, kTarget, kChangedLog, {{"from", "192.0.2.1"}, {"to", "192.0.2.2"}}));
}

TEST_F(Netwatch, WhatCountsAsAChange) {
  struct Case {
    std::optional<IpAddress> to;
    bool change;
  };
  // Losing the network and getting it back are changes; v4 to v6 is one too.
  for (const Case& c : {Case{IpAddress::v4(192, 0, 2, 1), false}, Case{std::nullopt, true}, Case{std::nullopt, false},
                        Case{IpAddress::v4(192, 0, 2, 1), true}, Case{IpAddress::parse("2001:db8::1"), true},
                        Case{IpAddress::parse("2001:db8::1"), false}, Case{IpAddress::v4(192, 0, 2, 1), true}}) {
    route_.set_local_address(c.to);
    EXPECT_EQ(watcher_.measure_once(), c.change) << (c.to ? c.to->to_string() : "none");
  }
  EXPECT_TRUE(log_.contains(core::log::Level::Info, kTarget, kChangedLog, {{"from", "192.0.2.1"}, {"to", "none"}}));
}

TEST_F(Netwatch, AMoveAwayAndBackBetweenMeasurementsIsNotSeen) {
  route_.set_local_address(IpAddress::v4(10, 0, 0, 1));
  route_.set_local_address(IpAddress::v4(192, 0, 2, 1));
  EXPECT_FALSE(watcher_.measure_once());
  EXPECT_EQ(watcher_.counter(), 0u);
}

TEST_F(Netwatch, SubscriptionsSeeOnlyLaterChangesAndSeveralCountOnce) {
  move_to(IpAddress::v4(10, 0, 0, 2));
  Subscription sub = watcher_.subscribe();
  EXPECT_FALSE(sub.has_changed()) << "a change before the subscription does not count";
  move_to(IpAddress::v4(10, 0, 0, 3));
  move_to(IpAddress::v4(10, 0, 0, 4));
  move_to(IpAddress::v4(10, 0, 0, 5));
  // The moves to .3, .4 and .5 came before this wait, so it completes without another one. It also
  // uses up all three, which leaves the second wait pending until the move to .6.
  auto first = next(sub);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  auto second = next(sub);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "three changes complete one wait";
  move_to(IpAddress::v4(10, 0, 0, 6));
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

TEST_F(Netwatch, ChangedIsFalseAfterItsTimeoutAndTrueOnAChange) {
  move_to(IpAddress::v4(10, 0, 0, 7));  // before the call: not counted
  auto quiet = launch(changed(watcher_, clock_, 5s));
  // The coroutine starts on a runtime thread. Advancing the manual clock before its timer is
  // registered could start the 5 s from the later time and leave the wait hanging, so poll first,
  // bounded by real time.
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (clock_.pending_timers() == 0)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  }());
  clock_.advance(5s);
  ASSERT_EQ(quiet.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(quiet.get());

  auto moved = launch(changed(watcher_, clock_, 5s));
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (clock_.pending_timers() == 0)
      if (std::chrono::steady_clock::now() > end) return false;
    return true;
  }());
  // One second short of the timeout, so only the move can complete the call.
  clock_.advance(4s);
  move_to(IpAddress::v4(10, 0, 0, 8));
  ASSERT_EQ(moved.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(moved.get());
}

TEST_F(Netwatch, TheRealThreadMeasuresTowardLoopbackAndItsFirstMeasurementIsNoChange) {
  const Targets loopback{platform::IpEndpoint{IpAddress::loopback_v4(), 53},
                         platform::IpEndpoint{IpAddress::loopback_v6(), 53}};
  EXPECT_EQ(measure(loopback), std::optional<IpAddress>(IpAddress::loopback_v4()));
  Watcher real([loopback] { return measure(loopback); });
  real.start_thread(10ms);
  EXPECT_TRUE(real.thread_running());
  // The thread measures on its own schedule; wait until a first result exists, for at most 5 s.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!real.last() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(real.last(), std::optional<IpAddress>(IpAddress::loopback_v4()));
  std::this_thread::sleep_for(50ms);  // a few more measurements of the same route
  // Going from no measurement to loopback is not counted, and neither are the repeats during the
  // sleep, one about every 10 ms.
  EXPECT_EQ(real.counter(), 0u);
  EXPECT_EQ(log_.count(core::log::Level::Info, kTarget, kChangedLog), 0u);
}

}  // namespace
}  // namespace kestrune::app::netwatch

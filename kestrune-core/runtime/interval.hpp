#pragma once
// A periodic tick (heartbeat every 10 s, beacon every 2 s). The first tick is
// immediate; ticks missed while the task was busy are skipped, not replayed.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "kestrune-core/runtime/clock.hpp"

namespace kestrune::core::runtime {

class Interval {
 public:
  Interval(Clock& clock, std::chrono::nanoseconds period) : Interval(clock, period, clock.now()) {}
  Interval(Clock& clock, std::chrono::nanoseconds period, MonoTime first)
      : clock_(&clock), period_(period), next_(first) {}

  boost::asio::awaitable<void> tick();
  MonoTime next_deadline() const { return next_; }

 private:
  Clock* clock_;
  std::chrono::nanoseconds period_;
  MonoTime next_;
};

}  // namespace kestrune::core::runtime

#include "platform/sim/clock.hpp"

namespace kestrune::platform::sim {

// Starts well away from zero so "now minus a duration" never underflows.
ManualClock::ManualClock()
    : mono_(MonoTime{} + std::chrono::hours(1000)),
      wall_(WallTime{} + std::chrono::seconds(1'800'000'000)) {}

MonoTime ManualClock::now() const {
  std::scoped_lock lock(mu_);
  return mono_;
}

WallTime ManualClock::wall_now() const {
  std::scoped_lock lock(mu_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::scoped_lock lock(mu_);
  mono_ += by;
  wall_ += std::chrono::duration_cast<WallTime::duration>(by);
}

void ManualClock::set_wall(WallTime t) {
  std::scoped_lock lock(mu_);
  wall_ = t;
}

}  // namespace kestrune::platform::sim

/*
 * Holds a monotonic and a wall time that advance moves together, while set_wall shifts the wall
 * time alone and calls no listener. Separate mutexes guard the times and the listener list.
 */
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
  MonoTime now;
  {
    std::scoped_lock lock(mu_);
    mono_ += by;
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
    now = mono_;
  }
  // The list is copied so that listeners run with no lock held and may read the clock or add and
  // remove listeners. One removed after the copy is still called this time.
  std::vector<AdvanceListener> listeners;
  {
    std::scoped_lock lock(listeners_mu_);
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) l(now);
}

std::size_t ManualClock::add_advance_listener(AdvanceListener listener) {
  std::scoped_lock lock(listeners_mu_);
  auto id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void ManualClock::remove_advance_listener(std::size_t id) {
  std::scoped_lock lock(listeners_mu_);
  std::erase_if(listeners_, [id](const auto& e) { return e.first == id; });
}

void ManualClock::set_wall(WallTime t) {
  std::scoped_lock lock(mu_);
  wall_ = t;
}

}  // namespace kestrune::platform::sim

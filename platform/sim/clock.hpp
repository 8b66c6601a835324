#pragma once
// A clock that only moves when a test moves it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.hpp"

namespace kestrune::platform::sim {

class ManualClock : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set_wall(WallTime t);

  // Called after every advance with the new time (timers built on this clock fire from it).
  using AdvanceListener = std::function<void(MonoTime now)>;
  std::size_t add_advance_listener(AdvanceListener listener);
  void remove_advance_listener(std::size_t id);

 private:
  mutable std::mutex mu_;
  std::mutex listeners_mu_;
  std::size_t next_listener_ = 1;
  std::vector<std::pair<std::size_t, AdvanceListener>> listeners_;
  MonoTime mono_;
  WallTime wall_;
};

}  // namespace kestrune::platform::sim

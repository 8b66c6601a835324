#pragma once
// A clock that only moves when a test moves it.

#include <mutex>

#include "platform/clock.hpp"

namespace kestrune::platform::sim {

class ManualClock : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set_wall(WallTime t);

 private:
  mutable std::mutex mu_;
  MonoTime mono_;
  WallTime wall_;
};

}  // namespace kestrune::platform::sim

#pragma once
// Time as the system sees it: a monotonic clock for deadlines and a wall
// clock for dates. Code that waits takes a Clock so tests can drive time.

#include <chrono>

namespace kestrune::platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
};

// The machine's clocks (CLOCK_MONOTONIC, CLOCK_REALTIME on Linux).
Clock& system_clock();

}  // namespace kestrune::platform

#include <time.h>

#include "platform/clock.hpp"

namespace kestrune::platform {
namespace {

class LinuxClock final : public Clock {
 public:
  MonoTime now() const override { return MonoClock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed: the runtime's threads may still read it while static objects go away.
  static LinuxClock* clock = new LinuxClock();
  return *clock;
}

}  // namespace kestrune::platform

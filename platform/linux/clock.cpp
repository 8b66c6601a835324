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
  static LinuxClock clock;
  return clock;
}

}  // namespace kestrune::platform

/*
 * Maps a coarse battery level to one fixed percentage, Medium to 70 for example; Wired, Unknown
 * and unlisted values give nothing.
 */
#include "platform/gamepads.hpp"

namespace kestrune::platform::gamepads {

std::optional<int> power_percent(PowerLevel level) {
  switch (level) {
    case PowerLevel::Empty: return 5;
    case PowerLevel::Low: return 20;
    case PowerLevel::Medium: return 70;
    case PowerLevel::Full:
    case PowerLevel::Max: return 100;
    case PowerLevel::Wired:
    case PowerLevel::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace kestrune::platform::gamepads

#pragma once
// The account link's reconnect delay: the base delay that grows after every
// failed wait, and the jitter that spreads the devices' reconnects apart.

#include <chrono>

#include "platform/clock.hpp"

namespace kestrune::app::account::link {

// The base delay of the first attempt and after every reset.
inline constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::seconds(1);
// The ceiling of the base delay.
inline constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(30);

// The jitter factor for a wall-clock reading: the sub-second nanoseconds
// mod 1000, divided by 4000 (0 up to 0.24975); 0 before the epoch.
double jitter_factor(platform::WallTime wall);

// `delay` lengthened by delay x the factor of `wall`, at nanosecond
// precision. A sum past the duration's range is a broken invariant.
std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds delay, platform::WallTime wall);
// Reads the wall clock of `clock` (the machine's, or a test's).
std::chrono::nanoseconds with_jitter(std::chrono::nanoseconds delay, const platform::Clock& clock);
// The name the link task's callers use for the same rule.
inline std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay, const platform::Clock& clock) {
  return with_jitter(delay, clock);
}

// The base delay after a wait that ran out: doubled, capped at exactly 30 s.
std::chrono::nanoseconds doubled_backoff(std::chrono::nanoseconds backoff);

// The link task's base delay across attempts.
class Backoff {
 public:
  std::chrono::nanoseconds current() const { return current_; }
  // A welcomed connection that ended, or a change of the local network.
  void reset() { current_ = kFirstBackoff; }
  // The wait ran out with no network change.
  void waited() { current_ = doubled_backoff(current_); }

 private:
  std::chrono::nanoseconds current_ = kFirstBackoff;
};

}  // namespace kestrune::app::account::link

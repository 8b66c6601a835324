#pragma once
// The pacing of a frame loop: one frame every 10^9 / fps nanoseconds, a
// loop that fell more than two intervals behind starting afresh at now
// rather than bursting, and the acquisition wait bounded by the time left
// until the frame is due.

#include <chrono>
#include <cstdint>

#include "platform/clock.hpp"

namespace kestrune::capture::frame {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct FrameSchedule {
  std::int64_t interval_ns = kNanosPerSecond;
  std::int64_t due_ns = 0;  // on the monotonic clock

  // fps below 1 counts as 1.
  static FrameSchedule start(std::uint32_t fps, platform::MonoTime now);

  // The time this tick's frame is due; the next one is due an interval later.
  std::int64_t next_tick(platform::MonoTime now);
  // The acquisition wait for a frame due at t, in whole milliseconds.
  std::chrono::milliseconds acquire_timeout(std::int64_t t, platform::MonoTime now) const;
  void restart(platform::MonoTime now) { due_ns = nanos(now); }

  static std::int64_t nanos(platform::MonoTime t);
  static platform::MonoTime time_at(std::int64_t ns);
};

}  // namespace kestrune::capture::frame

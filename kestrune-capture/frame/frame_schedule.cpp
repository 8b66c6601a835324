/*
 * Keeps a frame loop on a fixed grid of due times in integer nanoseconds. start() makes the first
 * frame due at once, next_tick() hands out the current due time and advances it, and
 * acquire_timeout() turns that time into a wait.
 */
#include "kestrune-capture/frame/frame_schedule.hpp"

#include <algorithm>
#include <limits>

namespace kestrune::capture::frame {

FrameSchedule FrameSchedule::start(std::uint32_t fps, platform::MonoTime now) {
  FrameSchedule s;
  s.interval_ns = kNanosPerSecond / std::max<std::uint32_t>(1, fps);
  s.due_ns = nanos(now);
  return s;
}

std::int64_t FrameSchedule::next_tick(platform::MonoTime now) {
  const std::int64_t n = nanos(now);
  std::int64_t t = due_ns;
  // At 60 fps the interval is 16,666,666 ns: 30 ms late keeps the old grid and catches up, 40 ms
  // late restarts at now.
  if (n - t > 2 * interval_ns) t = n;
  // Saturates at the maximum, since signed overflow would be undefined.
  due_ns = t > std::numeric_limits<std::int64_t>::max() - interval_ns ? std::numeric_limits<std::int64_t>::max()
                                                                       : t + interval_ns;
  return t;
}

// An overdue frame gives 0. Division rounds down, so 16.6 ms left waits 16 ms and less than 1 ms
// does not wait.
std::chrono::milliseconds FrameSchedule::acquire_timeout(std::int64_t t, platform::MonoTime now) const {
  const std::int64_t left = std::max<std::int64_t>(0, t - nanos(now));
  return std::chrono::milliseconds(std::min(interval_ns, left) / 1'000'000);
}

std::int64_t FrameSchedule::nanos(platform::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

platform::MonoTime FrameSchedule::time_at(std::int64_t ns) {
  return platform::MonoTime(std::chrono::duration_cast<platform::MonoClock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace kestrune::capture::frame

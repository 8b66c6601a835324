#pragma once
// Time for tasks: the platform clock plus timers. Code that sleeps or keeps a
// deadline takes a runtime::Clock&, so tests hand it a ManualClock and move
// time themselves instead of waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/clock.hpp"
#include "platform/sim/clock.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

using platform::MonoTime;
using platform::WallTime;

// A timer set by Clock::wake_at; dropping it cancels it.
class ArmedTimer {
 public:
  virtual ~ArmedTimer() = default;
};

class Clock : public platform::Clock {
 public:
  // Completes at `deadline` (at once when it has passed); cancellable.
  virtual boost::asio::awaitable<void> sleep_until(MonoTime deadline) = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);
  // Wakes `waiter` at `deadline` (soon when it has passed) unless the answer
  // is dropped first: the deadline of a wait on several sources at once
  // (Select), without a task of its own. Armed and dropped on `ex`.
  virtual std::unique_ptr<ArmedTimer> wake_at(MonoTime deadline, std::shared_ptr<detail::Waiter> waiter,
                                              const boost::asio::any_io_executor& ex) = 0;
};

// The machine's monotonic and wall clocks with real timers.
Clock& system_clock();

namespace detail {
struct TimerTable;
}

// Time stands still until advance(); advancing fires every due timer, in
// deadline order (equal deadlines in the order they were set).
class ManualClock : public Clock {
 public:
  ManualClock();
  // Follows a platform clock that other code may also read and advance.
  explicit ManualClock(platform::sim::ManualClock& base);
  ~ManualClock() override;

  MonoTime now() const override;
  WallTime wall_now() const override;
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override;
  std::unique_ptr<ArmedTimer> wake_at(MonoTime deadline, std::shared_ptr<detail::Waiter> waiter,
                                      const boost::asio::any_io_executor& ex) override;

  void advance(std::chrono::nanoseconds by);
  // Timers set and not yet fired (lets a test see that a task is now waiting).
  std::size_t pending_timers() const;
  std::optional<MonoTime> next_deadline() const;
  platform::sim::ManualClock& base() { return *base_; }

 private:
  explicit ManualClock(platform::sim::ManualClock* base);
  std::unique_ptr<platform::sim::ManualClock> owned_;
  platform::sim::ManualClock* base_;
  std::size_t listener_ = 0;
  // Shared with waiting tasks, which may be torn down after the clock.
  std::shared_ptr<detail::TimerTable> timers_;
};

// Milliseconds from `start` to `now`: whole seconds × 1000 plus the
// sub-second nanoseconds / 1,000,000 (0 when `now` is earlier).
std::uint64_t millis_between(MonoTime start, MonoTime now);

// Stream, forward and terminal times: milliseconds since the first reading,
// over a Clock (the system clock in the program, a ManualClock in tests).
// Any thread may read it.
class MillisClock {
 public:
  explicit MillisClock(const Clock& clock) : clock_(clock) {}
  MillisClock(const MillisClock&) = delete;
  MillisClock& operator=(const MillisClock&) = delete;

  std::uint64_t now_ms() const;

 private:
  const Clock& clock_;
  mutable std::once_flag started_;
  mutable MonoTime start_{};
};

// The process-wide one over system_clock(), started by its first reading.
MillisClock& system_millis_clock();
std::uint64_t now_ms();

}  // namespace kestrune::core::runtime

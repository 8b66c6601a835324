#pragma once
// Pipes in memory, shaped like the Unix sockets that serve them on Linux: a
// name is served while one of its instances exists; clients queue until an
// instance takes them (Busy once 16 wait); a client that hung up before it
// was taken is let go; each end knows the other's process id.
//
// With a ManualClock, a wait for data does not block: it moves the clock on,
// to the next scheduled event or by the time asked, whichever comes first, so
// a test scripts when bytes arrive and when the other end goes. Without one,
// waits block for real (threads on both ends).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/sim/clock.hpp"

namespace kestrune::platform::sim {

class PipeNamespace : public std::enable_shared_from_this<PipeNamespace> {
 public:
  static std::shared_ptr<PipeNamespace> create(ManualClock* clock = nullptr);

  // The pipes as the process `pid` sees them.
  std::unique_ptr<PipeSystem> process(std::uint32_t pid);

  // Runs `action` once the clock reaches `when` (ManualClock only; actions
  // run inside a reader's wait, without the namespace's lock).
  void at(MonoTime when, std::function<void()> action);
  // Every wait a reader asked for, in order.
  std::vector<std::chrono::nanoseconds> waits() const;

  struct Stream;
  struct Name;

 private:
  explicit PipeNamespace(ManualClock* clock);
  friend class SimPipe;
  friend class SimPipeSystem;

  ManualClock* clock_;
  // Guards everything below and every Stream and Name; never held while an
  // action runs or a reader blocks outside the condition variable.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Name>> names_;
  std::multimap<MonoTime, std::function<void()>> scheduled_;
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace kestrune::platform::sim

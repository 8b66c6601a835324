#pragma once
// The network change watcher: a thread of its own measures every 3 s which
// local address the system would use toward the internet and counts every
// change, so long-lived connections can drop and reconnect at once instead
// of waiting out a dead socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "kestrune-core/runtime/watch.hpp"
#include "platform/udp.hpp"

namespace kestrune::core::runtime {
class Clock;
}

namespace kestrune::app::netwatch {

inline constexpr std::string_view kTarget = "kestrune_app::netwatch";
inline constexpr std::string_view kChangedLog = "netwatch: the network changed";
inline constexpr std::string_view kThreadName = "netwatch";
inline constexpr std::chrono::seconds kPollPeriod{3};

// Where the measurements point. Nothing is ever sent there: a connected UDP
// socket only picks a route.
struct Targets {
  platform::IpEndpoint v4;
  platform::IpEndpoint v6;
};
// Public DNS resolvers on port 53.
Targets default_targets();

// The local address of a UDP socket connected toward `target`; none on any
// failure or when it is the unspecified address.
std::optional<platform::IpAddress> local_address_toward(const platform::IpEndpoint& target);
// Toward the IPv4 target, else toward the IPv6 one.
std::optional<platform::IpAddress> measure(const Targets& targets);

using Measure = std::function<std::optional<platform::IpAddress>()>;

// A waiter's view of the change counter: it has seen the value it was made
// with, so only later changes count.
class Subscription {
 public:
  explicit Subscription(core::runtime::WatchReceiver<std::uint64_t> rx) : rx_(std::move(rx)) {}
  // Completes once when the counter moved past the value last seen (several
  // changes in between count once) and marks it seen.
  boost::asio::awaitable<void> next_change();
  bool has_changed() const { return rx_.has_changed(); }

 private:
  core::runtime::WatchReceiver<std::uint64_t> rx_;
};

class Watcher {
 public:
  explicit Watcher(Measure measure);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // One measurement. The first only sets the baseline; a later one that
  // differs logs the change, bumps the counter and wakes the subscribers.
  // True when it was a change.
  bool measure_once();
  // The thread "netwatch": a measurement, then one every `period`. Stopped
  // by the destructor; a thread that cannot start leaves the counter alone.
  void start_thread(std::chrono::nanoseconds period = kPollPeriod);
  bool thread_running() const;

  Subscription subscribe() const;
  std::uint64_t counter() const;
  std::optional<platform::IpAddress> last() const;

 private:
  Measure measure_;
  mutable std::mutex mu_;  // guards last_, measured_ and the thread's stop flag
  std::optional<platform::IpAddress> last_;
  bool measured_ = false;
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread thread_;
  core::runtime::WatchSender<std::uint64_t> tx_;
};

// The process's watcher: made on first use with the default targets, its
// thread started then; never destroyed.
Watcher& process_watcher();

Subscription subscribe();
boost::asio::awaitable<void> next_change(Subscription& subscription);
// True when `watcher` reports a change within `timeout` on `clock`; changes
// from before the call do not count. Await it from a strand (every spawned
// task runs on one).
boost::asio::awaitable<bool> changed(Watcher& watcher, core::runtime::Clock& clock, std::chrono::nanoseconds timeout);
// On the process's watcher and the machine's clock.
boost::asio::awaitable<bool> changed(std::chrono::nanoseconds timeout);

}  // namespace kestrune::app::netwatch

/*
 * Detects network changes by comparing the local address the system picks for outgoing traffic
 * with the one measured before. `Watcher::measure_once` does the comparison and raises a watch
 * counter on a difference; its thread repeats this every period until the destructor sets `stop_`.
 * Waiters hold a `Subscription` to that counter, and `changed` races one against a timeout. `mu_`
 * guards the last result and the stop flag, but is not held while the measurement itself runs.
 */
#include "app/netwatch/netwatch.hpp"

#include <variant>

#include "kestrune-core/log/log.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/race.hpp"
#include "platform/thread.hpp"

namespace kestrune::app::netwatch {

namespace log = core::log;
using platform::IpAddress;
using platform::IpEndpoint;

namespace {

std::string describe(const std::optional<IpAddress>& a) { return a ? a->to_string() : std::string("none"); }

bool is_unspecified(const IpAddress& a) {
  return a == (a.is_v6() ? IpAddress::any_v6() : IpAddress::any_v4());
}

}  // namespace

Targets default_targets() {
  return Targets{IpEndpoint{IpAddress::v4(1, 1, 1, 1), 53},
                 IpEndpoint{IpAddress::parse("2606:4700:4700::1111").value_or(IpAddress::any_v6()), 53}};
}

std::optional<IpAddress> local_address_toward(const IpEndpoint& target) {
  auto socket = platform::open_udp(target.address.family);
  if (!socket) return std::nullopt;
  const IpEndpoint any{target.address.is_v6() ? IpAddress::any_v6() : IpAddress::any_v4(), 0};
  if (!socket.value()->bind(any)) return std::nullopt;
  if (!socket.value()->connect(target)) return std::nullopt;
  auto local = socket.value()->local_endpoint();
  if (!local || is_unspecified(local.value().address)) return std::nullopt;
  IpAddress address = local.value().address;
  // With the scope cleared, a different interface index alone cannot count as a change when
  // `last_` is compared.
  address.scope_id = 0;
  return address;
}

std::optional<IpAddress> measure(const Targets& targets) {
  if (auto a = local_address_toward(targets.v4)) return a;
  return local_address_toward(targets.v6);
}

boost::asio::awaitable<void> Subscription::next_change() {
  if (co_await rx_.changed()) co_return;
  // The watcher is gone: no change can come any more.
  core::runtime::Notify never;
  // Nobody else can reach this local object, so the wait ends only by cancellation; in `changed`
  // the timeout then wins.
  co_await never.notified();
}

Watcher::Watcher(Measure measure)
    : measure_(std::move(measure)), tx_(core::runtime::make_watch<std::uint64_t>(0).first) {}

Watcher::~Watcher() {
  {
    std::scoped_lock lock(mu_);
    // Set under the lock so the thread cannot miss it between testing `stop_` and going to sleep.
    // The join comes after the lock is released, since the thread needs `mu_` to leave its loop.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Watcher::measure_once() {
  std::optional<IpAddress> now = measure_ ? measure_() : std::nullopt;
  std::optional<IpAddress> before;
  {
    std::scoped_lock lock(mu_);
    if (!measured_) {
      measured_ = true;
      last_ = now;
      return false;
    }
    // Losing the address counts too: A, none, A raises the counter from 0 to 2.
    if (last_ == now) return false;
    before = std::exchange(last_, now);
  }
  log::info(kTarget, kChangedLog, {{"from", describe(before)}, {"to", describe(now)}});
  tx_.modify([](std::uint64_t& n) { ++n; });
  return true;
}

void Watcher::start_thread(std::chrono::nanoseconds period) {
  std::scoped_lock lock(mu_);
  if (thread_.joinable() || stop_) return;
  try {
    thread_ = std::thread([this, period] {
      platform::set_current_thread_name(kThreadName);
      measure_once();
      std::unique_lock lock(mu_);
      while (!stop_) {
        if (wake_.wait_for(lock, period, [&] { return stop_; })) break;
        // `measure_once` locks `mu_` itself, so holding it here would deadlock.
        lock.unlock();
        measure_once();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No watcher thread: the counter never moves.
  }
}

bool Watcher::thread_running() const {
  std::scoped_lock lock(mu_);
  return thread_.joinable();
}

Subscription Watcher::subscribe() const { return Subscription(tx_.subscribe()); }
std::uint64_t Watcher::counter() const { return tx_.current().value; }
std::optional<IpAddress> Watcher::last() const {
  std::scoped_lock lock(mu_);
  return last_;
}

Watcher& process_watcher() {
  static Watcher* watcher = [] {
    auto* w = new Watcher([targets = default_targets()] { return measure(targets); });
    w->start_thread();
    return w;
  }();
  return *watcher;
}

Subscription subscribe() { return process_watcher().subscribe(); }

boost::asio::awaitable<void> next_change(Subscription& subscription) { return subscription.next_change(); }

boost::asio::awaitable<bool> changed(Watcher& watcher, core::runtime::Clock& clock, std::chrono::nanoseconds timeout) {
  // Runs when the coroutine is first awaited, so a change between creating and awaiting it is not
  // counted either.
  Subscription sub = watcher.subscribe();
  auto change = sub.next_change();
  auto sleeping = clock.sleep_for(timeout);
  const std::variant<std::monostate, std::monostate> winner =
      co_await core::runtime::race(std::move(change), std::move(sleeping));
  // Index 0 is the first racer, the change; index 1 means the timeout came first.
  co_return winner.index() == 0;
}

boost::asio::awaitable<bool> changed(std::chrono::nanoseconds timeout) {
  return changed(process_watcher(), core::runtime::system_clock(), timeout);
}

}  // namespace kestrune::app::netwatch

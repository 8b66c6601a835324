/*
 * Implements sleeping and timed wake-ups over two time sources. The system clock hands each
 * deadline to an asio steady_timer. The manual clock enters waiters in a table ordered by
 * deadline, and an advance of its base clock reaches that table through a listener, which wakes
 * those now due. Tasks and armed timers share ownership of the table, so it can outlive the clock.
 * Millisecond readings count from a start time taken once.
 */
#include "kestrune-core/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <vector>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return platform::system_clock().now(); }
  WallTime wall_now() const override { return platform::system_clock().wall_now(); }
  boost::asio::awaitable<void> sleep_until(MonoTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::unique_ptr<ArmedTimer> wake_at(MonoTime deadline, std::shared_ptr<detail::Waiter> waiter,
                                      const boost::asio::any_io_executor& ex) override;
};

class SystemTimer final : public ArmedTimer {
 public:
  explicit SystemTimer(std::shared_ptr<boost::asio::steady_timer> timer) : timer_(std::move(timer)) {}
  ~SystemTimer() override { timer_->cancel(); }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

std::unique_ptr<ArmedTimer> SystemClock::wake_at(MonoTime deadline, std::shared_ptr<detail::Waiter> waiter,
                                                 const boost::asio::any_io_executor& ex) {
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, deadline);
  // The handler keeps the timer alive until it has run, cancelled or not.
  timer->async_wait([timer, w = std::move(waiter)](const boost::system::error_code& ec) {
    // Cancelling completes the wait with an error, which must not count as reaching the deadline.
    if (!ec) detail::wake(*w);
  });
  return std::make_unique<SystemTimer>(std::move(timer));
}

}  // namespace

boost::asio::awaitable<void> Clock::sleep_for(std::chrono::nanoseconds d) {
  // An asio awaitable starts only when awaited, so now() is read then, not when sleep_for is
  // called.
  co_await sleep_until(now() + d);
}

Clock& system_clock() {
  // Never destroyed, like the runtime whose tasks sleep on it.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

namespace detail {
struct TimerTable {
  std::mutex mu;
  std::uint64_t next_seq = 0;
  // The sequence number keeps keys unique, so equal deadlines can coexist, fire in the order set
  // and be erased singly.
  std::map<std::pair<MonoTime, std::uint64_t>, std::shared_ptr<Waiter>> timers;

  void fire_due(MonoTime now) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::scoped_lock lock(mu);
      // The largest sequence number takes in entries at now itself: at time 50, (50, 7) is due and
      // (51, 2) stays.
      auto end = timers.upper_bound({now, UINT64_MAX});
      for (auto it = timers.begin(); it != end; ++it) due.push_back(std::move(it->second));
      timers.erase(timers.begin(), end);
    }
    for (auto& w : due) wake(*w);
  }
};
}  // namespace detail

ManualClock::ManualClock() : ManualClock(nullptr) {}

ManualClock::ManualClock(platform::sim::ManualClock& base) : ManualClock(&base) {}

// base_ reads owned_, so owned_ has to stay declared before it in the class.
ManualClock::ManualClock(platform::sim::ManualClock* base)
    : owned_(base ? nullptr : std::make_unique<platform::sim::ManualClock>()),
      base_(base ? base : owned_.get()),
      timers_(std::make_shared<detail::TimerTable>()) {
  // Captures the table, not this, so the listener touches no member of the clock.
  listener_ = base_->add_advance_listener([t = timers_](MonoTime now) { t->fire_due(now); });
}

ManualClock::~ManualClock() { base_->remove_advance_listener(listener_); }

MonoTime ManualClock::now() const { return base_->now(); }
WallTime ManualClock::wall_now() const { return base_->wall_now(); }

void ManualClock::advance(std::chrono::nanoseconds by) { base_->advance(by); }

boost::asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Kept as locals, since the clock may be gone when the task resumes or is torn down.
  auto table = timers_;
  auto* base = base_;
  std::pair<MonoTime, std::uint64_t> key;
  std::shared_ptr<detail::Waiter> w;
  {
    std::scoped_lock lock(table->mu);
    // Checked under the lock that fire_due takes, so no firing can slip between reading the time
    // and adding the entry.
    if (deadline <= base->now()) co_return;
    key = {deadline, table->next_seq++};
    w = detail::make_waiter(ex);
    table->timers.emplace(key, w);
  }
  detail::OnAbandon abandon([&] {
    std::scoped_lock lock(table->mu);
    // Does nothing if fire_due has already removed the entry.
    table->timers.erase(key);
  });
  co_await detail::wait_on(w);
  abandon.disarm();
}

namespace {
class ManualTimer final : public ArmedTimer {
 public:
  ManualTimer(std::shared_ptr<detail::TimerTable> table, std::pair<MonoTime, std::uint64_t> key)
      : table_(std::move(table)), key_(key) {}
  ~ManualTimer() override {
    std::scoped_lock lock(table_->mu);
    // Each entry gets a new key, so after firing this finds nothing and cannot remove another
    // timer.
    table_->timers.erase(key_);
  }

 private:
  std::shared_ptr<detail::TimerTable> table_;
  std::pair<MonoTime, std::uint64_t> key_;
};
}  // namespace

std::unique_ptr<ArmedTimer> ManualClock::wake_at(MonoTime deadline, std::shared_ptr<detail::Waiter> waiter,
                                                 const boost::asio::any_io_executor& ex) {
  (void)ex;
  std::pair<MonoTime, std::uint64_t> key;
  {
    std::scoped_lock lock(timers_->mu);
    if (deadline > base_->now()) {
      key = {deadline, timers_->next_seq++};
      timers_->timers.emplace(key, std::move(waiter));
      return std::make_unique<ManualTimer>(timers_, key);
    }
  }
  // The waiter is moved from only in the branch that returns, so it is still valid here. Null
  // tells the caller there is nothing to cancel.
  detail::wake(*waiter);
  return nullptr;
}

std::uint64_t millis_between(MonoTime start, MonoTime now) {
  if (now <= start) return 0;
  const auto elapsed = now - start;
  // Drops the part below a millisecond: 2.3457 s splits into 2 s and 345,700,000 ns, giving 2000 +
  // 345 = 2345.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t MillisClock::now_ms() const {
  // Threads that arrive together wait until one has set start_, then measure from that same value.
  std::call_once(started_, [this] { start_ = clock_.now(); });
  return millis_between(start_, clock_.now());
}

MillisClock& system_millis_clock() {
  // Never destroyed, like the clock it reads.
  static MillisClock* clock = new MillisClock(system_clock());
  return *clock;
}

std::uint64_t now_ms() { return system_millis_clock().now_ms(); }

std::size_t ManualClock::pending_timers() const {
  std::scoped_lock lock(timers_->mu);
  return timers_->timers.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  std::scoped_lock lock(timers_->mu);
  if (timers_->timers.empty()) return std::nullopt;
  // Keys sort by deadline first, so the first one holds the earliest.
  return timers_->timers.begin()->first.first;
}

}  // namespace kestrune::core::runtime

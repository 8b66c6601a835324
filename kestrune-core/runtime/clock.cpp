#include "kestrune-core/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
};

}  // namespace

boost::asio::awaitable<void> Clock::sleep_for(std::chrono::nanoseconds d) {
  co_await sleep_until(now() + d);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : owned_(std::make_unique<platform::sim::ManualClock>()), base_(owned_.get()) {
  listener_ = base_->add_advance_listener([this](MonoTime now) { fire_due(now); });
}

ManualClock::ManualClock(platform::sim::ManualClock& base) : base_(&base) {
  listener_ = base_->add_advance_listener([this](MonoTime now) { fire_due(now); });
}

ManualClock::~ManualClock() { base_->remove_advance_listener(listener_); }

MonoTime ManualClock::now() const { return base_->now(); }
WallTime ManualClock::wall_now() const { return base_->wall_now(); }

void ManualClock::advance(std::chrono::nanoseconds by) { base_->advance(by); }

boost::asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::pair<MonoTime, std::uint64_t> key;
  std::shared_ptr<detail::Waiter> w;
  {
    std::scoped_lock lock(mu_);
    if (deadline <= base_->now()) co_return;
    key = {deadline, next_seq_++};
    w = detail::make_waiter(ex);
    timers_.emplace(key, w);
  }
  detail::OnAbandon abandon([&] {
    std::scoped_lock lock(mu_);
    timers_.erase(key);
  });
  co_await detail::wait_on(w);
  abandon.disarm();
}

void ManualClock::fire_due(MonoTime now) {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::scoped_lock lock(mu_);
    auto end = timers_.upper_bound({now, UINT64_MAX});
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    timers_.erase(timers_.begin(), end);
  }
  for (auto& w : due) detail::wake(*w);
}

std::size_t ManualClock::pending_timers() const {
  std::scoped_lock lock(mu_);
  return timers_.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  std::scoped_lock lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace kestrune::core::runtime

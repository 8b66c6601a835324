#pragma once
// Waiting on several sources at once, taking one event per call. Each call
// looks at the sources in a fresh random order, so a busy source cannot
// starve the others. No event is ever lost: an event that a source produced
// while another one won the race is kept and handed out by a later call, and
// cancelling a call keeps what its sources had already produced.
//
//   Select<Event> sel(seed);
//   auto rx_src = sel.add({.poll = [&] { ... }, .wait = [&]() -> Task<Event> { ... }});
//   auto [src, ev] = co_await sel.next();

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/hop.hpp"
#include "kestrune-core/runtime/notify.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

template <class Event>
class Select {
 public:
  struct Source {
    // An event that is ready now, without waiting; none when there is none.
    std::function<std::optional<Event>()> poll;
    // Waits for the next event. It may be cancelled at any suspension, and
    // must then not have consumed anything.
    std::function<boost::asio::awaitable<Event>()> wait;
    // Instead of a task per wait: arm parks the one waiter of a call on the
    // source (true when an event is ready already), disarm takes it back;
    // neither consumes anything, poll then takes the event. When every
    // enabled source that waits can be armed, a call waits on that one
    // waiter, with no task, strand or cancelled loser per wait.
    std::function<bool(const std::shared_ptr<detail::Waiter>&)> arm;
    std::function<void(const std::shared_ptr<detail::Waiter>&)> disarm;
  };

  // The order generator's seed (0 is taken as 1).
  explicit Select(std::uint32_t seed = 2654435769u) : rng_(seed ? seed : 1) {}

  // The source's index; sources start enabled.
  std::size_t add(Source source) {
    sources_.push_back(std::move(source));
    enabled_.push_back(true);
    carried_.emplace_back();
    return sources_.size() - 1;
  }
  // A disabled source is not looked at; events it already produced wait for it.
  void set_enabled(std::size_t index, bool on) { enabled_.at(index) = on; }
  bool enabled(std::size_t index) const { return enabled_.at(index); }
  // Events produced by the source and not yet handed out.
  std::size_t carried(std::size_t index) const { return carried_.at(index).size(); }

  // The next event of an enabled source, with that source's index. Waits
  // until one has one; with no source enabled it waits until cancelled.
  boost::asio::awaitable<std::pair<std::size_t, Event>> next() {
    for (;;) {
      std::vector<std::size_t> order = draw_order();
      for (std::size_t i : order) {
        if (!carried_[i].empty()) {
          Event e = std::move(carried_[i].front());
          carried_[i].pop_front();
          co_return std::pair<std::size_t, Event>(i, std::move(e));
        }
      }
      for (std::size_t i : order) {
        if (!sources_[i].poll) continue;
        if (auto e = sources_[i].poll()) co_return std::pair<std::size_t, Event>(i, std::move(*e));
      }
      if (!armable(order)) {
        // Raced on a strand of its own: the group's waits may finish on other
        // threads of a pool while it is still launching them.
        co_return co_await on_own_strand(race_waits(std::move(order)));
      }
      // Woken: the sources are looked at again, in a fresh order.
      co_await wait_armed(order);
    }
  }

 private:
  bool armable(const std::vector<std::size_t>& order) const {
    for (std::size_t i : order) {
      if (sources_[i].wait && !sources_[i].arm) return false;
    }
    return true;
  }

  boost::asio::awaitable<void> wait_armed(const std::vector<std::size_t>& order) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto waiter = detail::make_waiter(ex);
    std::size_t armed = 0;
    // Every source armed is disarmed however the wait ends, cancelled too.
    detail::OnAbandon undo([&] {
      for (std::size_t k = 0; k < armed; ++k) {
        const Source& s = sources_[order[k]];
        if (s.arm && s.disarm) s.disarm(waiter);
      }
    });
    bool ready = false;
    while (armed < order.size() && !ready) {
      const Source& s = sources_[order[armed++]];
      if (s.arm) ready = s.arm(waiter);
    }
    if (!ready) co_await detail::wait_on(waiter);
  }

  boost::asio::awaitable<std::pair<std::size_t, Event>> race_waits(std::vector<std::size_t> order) {
    auto ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, std::declval<boost::asio::awaitable<Event>>(), boost::asio::deferred));
    std::vector<Op> ops;
    std::vector<std::size_t> ids;
    for (std::size_t i : order) {
      if (!sources_[i].wait) continue;
      ops.push_back(boost::asio::co_spawn(ex, sources_[i].wait(), boost::asio::deferred));
      ids.push_back(i);
    }
    if (ops.empty()) {
      // Nothing can ever come: park until cancelled.
      ops.push_back(boost::asio::co_spawn(ex, park(), boost::asio::deferred));
      ids.push_back(sources_.size());
    }
    auto [done, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    const std::size_t first = done.at(0);
    // Whatever else finished with an event is kept, winner or not.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (k == first || errors[k] || ids[k] >= sources_.size()) continue;
      carried_[ids[k]].push_back(std::move(values[k]));
    }
    if (errors[first]) std::rethrow_exception(errors[first]);
    co_return std::pair<std::size_t, Event>(ids[first], std::move(values[first]));
  }

  static boost::asio::awaitable<Event> park() {
    Notify never;
    co_await never.notified();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::uint32_t step() {
    std::uint32_t x = rng_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_ = x;
    return x;
  }
  std::vector<std::size_t> draw_order() {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < sources_.size(); ++i)
      if (enabled_[i]) order.push_back(i);
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[step() % i]);
    return order;
  }

  std::uint32_t rng_;
  std::vector<Source> sources_;
  std::vector<bool> enabled_;
  std::vector<std::deque<Event>> carried_;
};

}  // namespace kestrune::core::runtime

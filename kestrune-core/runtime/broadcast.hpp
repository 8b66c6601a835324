/*
 * Passes values from senders to many receivers through one mutex-guarded state that they share.
 * Sending appends to a single deque and advances a sequence number; a receiver keeps just its own
 * next position and copies values out, so a slow one holds nobody back. Sender and receiver counts
 * live in the same state and follow construction, copying and destruction. Waiting tasks are
 * collected under the lock and woken after it is released.
 */
#pragma once
// Every receiver sees every value, from when it subscribed. The channel keeps
// the last `capacity` values; a receiver that falls further behind is told how
// many it missed (Lagged) and then goes on from the oldest value still kept.
// Closed once every sender is gone and the receiver has read what is left.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrune-core/runtime/wait_list.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct BroadcastClosed {
  friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};

template <class T>
using BroadcastEvent = std::variant<T, Lagged, BroadcastClosed>;

namespace detail {
template <class T>
struct BroadcastState {
  // Raises 0 to 1, since with no room send would drop each value right after appending it.
  explicit BroadcastState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> kept;           // values next_seq - kept.size() .. next_seq - 1
  std::uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<Waiter>> waiters;

  // With next_seq 10 and 4 values kept this is 6; with none kept it equals next_seq. Needs mu
  // held.
  std::uint64_t oldest() const { return next_seq - kept.size(); }
  std::vector<std::shared_ptr<Waiter>> take_waiters() { return std::exchange(waiters, {}); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::scoped_lock lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::scoped_lock lock(state_->mu);
      // Only the last sender wakes the waiters: they have to look again to find the channel
      // closed.
      if (--state_->senders == 0) woken = state_->take_waiters();
    }
    for (auto& w : woken) detail::wake(*w);
  }

  // Returns how many receivers will see it; with none, the value is dropped.
  std::size_t send(T value) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    std::size_t receivers;
    {
      std::scoped_lock lock(state_->mu);
      receivers = state_->receivers;
      // Leaves before next_seq moves, so a value sent to nobody is neither kept nor counted as
      // missed.
      if (receivers == 0) return 0;
      state_->kept.push_back(std::move(value));
      ++state_->next_seq;
      if (state_->kept.size() > state_->capacity) state_->kept.pop_front();
      woken = state_->take_waiters();
    }
    for (auto& w : woken) detail::wake(*w);
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::scoped_lock lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_), next_(o.next_) { add_ref(); }
  // The place in the count moves along: o is left without state, so its destructor does not count
  // down.
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::scoped_lock lock(state_->mu);
    --state_->receivers;
  }

  boost::asio::awaitable<BroadcastEvent<T>> receive() {
    auto s = state_;
    // Captures this because take_locked moves next_, so the receiver has to stay in place until
    // receive finishes.
    auto ready = [this, &s] { return take_locked(*s); };
    co_return co_await detail::wait_on_list(*s, ready);
  }

  // Nothing when no value is waiting and the channel is open.
  std::optional<BroadcastEvent<T>> try_receive() {
    std::scoped_lock lock(state_->mu);
    return take_locked(*state_);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::scoped_lock lock(state_->mu);
    // Position and count are set under one lock, so a send falls either wholly before the
    // subscription or wholly after it.
    next_ = state_->next_seq;
    ++state_->receivers;
  }
  void add_ref() {
    std::scoped_lock lock(state_->mu);
    ++state_->receivers;
  }

  // Needs mu held. With next_ 3, oldest 6 and next_seq 10 it reports 3 missed and moves to 6; the
  // next call then reads kept[0], which is value 6.
  std::optional<BroadcastEvent<T>> take_locked(detail::BroadcastState<T>& s) {
    if (next_ < s.oldest()) {
      auto missed = s.oldest() - next_;
      next_ = s.oldest();
      return BroadcastEvent<T>(std::in_place_index<1>, Lagged{missed});
    }
    if (next_ < s.next_seq) {
      auto& v = s.kept[static_cast<std::size_t>(next_ - s.oldest())];
      ++next_;
      return BroadcastEvent<T>(std::in_place_index<0>, v);
    }
    // Asked last, so values left by the last sender are read before the end is reported.
    if (s.senders == 0) return BroadcastEvent<T>(std::in_place_index<2>);
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace kestrune::core::runtime

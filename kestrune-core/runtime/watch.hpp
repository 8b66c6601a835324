#pragma once
// The latest value of something, with a version that grows on every change.
// Receivers read the current value at any time and can wait for a change
// newer than the one they last saw.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/wait_list.hpp"
#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

template <class T>
struct Versioned {
  T value;
  std::uint64_t version = 0;
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::vector<std::shared_ptr<Waiter>> waiters;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the lock; keep `f` short.
  template <class F>
  void modify(F&& f) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::scoped_lock lock(state_->mu);
      f(state_->value);
      ++state_->version;
      woken = std::exchange(state_->waiters, {});
    }
    for (auto& w : woken) detail::wake(*w);
  }
  Versioned<T> current() const {
    std::scoped_lock lock(state_->mu);
    return {state_->value, state_->version};
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::scoped_lock lock(state_->mu);
      state_->sender_gone = true;
      woken = std::exchange(state_->waiters, {});
    }
    for (auto& w : woken) detail::wake(*w);
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // The latest value and its version; does not mark it seen.
  Versioned<T> current() const {
    std::scoped_lock lock(state_->mu);
    return {state_->value, state_->version};
  }
  T borrow() const { return current().value; }
  // The latest value, now counted as seen.
  T borrow_and_update() {
    std::scoped_lock lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  std::uint64_t seen_version() const { return seen_; }
  bool has_changed() const {
    std::scoped_lock lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a version newer than the last seen one and marks it seen.
  // False when the sender is gone and nothing newer came.
  boost::asio::awaitable<bool> changed() {
    auto s = state_;
    auto ready = [this, &s]() -> std::optional<bool> {
      if (s->version != seen_) {
        seen_ = s->version;
        return true;
      }
      if (s->sender_gone) return false;
      return std::nullopt;
    };
    co_return co_await detail::wait_on_list(*s, ready);
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::scoped_lock lock(state_->mu);
    seen_ = state_->version;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace kestrune::core::runtime

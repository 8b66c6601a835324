/*
 * Hands a single value through a state that sender and receiver share, guarded by its mutex.
 * Sending, destroying the sender and assigning over it all go through finish(), which closes the
 * channel and wakes a parked receiver; the receiver then looks at the state again. Destroying the
 * receiver marks the state, so a later send() reports false.
 */
#pragma once
// One value, once, from one task to another. The receiver gets nothing when
// the sender goes away without sending.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  std::shared_ptr<Waiter> waiter;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      // Closes the channel held until now, so its receiver doesn't wait for a sender that is gone.
      finish(std::nullopt);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is gone or a value was already sent.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }
  // Also true after this sender has sent or been moved from, since it no longer holds the state.
  bool receiver_gone() const {
    if (!state_) return true;
    std::scoped_lock lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  bool finish(std::optional<T> value) {
    // Giving up state_ first makes every later call return false, including the destructor's after
    // a send.
    auto s = std::move(state_);
    if (!s) return false;
    std::shared_ptr<detail::Waiter> w;
    bool delivered = false;
    {
      std::scoped_lock lock(s->mu);
      if (!s->receiver_gone && value) {
        s->value = std::move(value);
        delivered = true;
      }
      s->sender_done = true;
      w = std::exchange(s->waiter, nullptr);
    }
    if (w) detail::wake(*w);
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::scoped_lock lock(state_->mu);
    state_->receiver_gone = true;
  }

  // The value, or nothing when the sender went away without one.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::scoped_lock lock(s->mu);
        // Checked before sender_done, because a successful send sets both; a second receive() then
        // finds only sender_done and returns nothing.
        if (s->value) co_return std::exchange(s->value, std::nullopt);
        if (s->sender_done) co_return std::nullopt;
        w = detail::make_waiter(ex);
        s->waiter = w;
      }
      // A cancelled wait takes its waiter back unless finish() already took it; a value stored by
      // then stays for the next receive() or try_receive().
      detail::OnAbandon abandon([&] {
        std::scoped_lock lock(s->mu);
        if (s->waiter == w) s->waiter.reset();
      });
      co_await detail::wait_on(w);
      abandon.disarm();
    }
  }

  // Never waits, and gives nothing both before a send and after the sender left without one; the
  // receiver must still hold its state.
  std::optional<T> try_receive() {
    std::scoped_lock lock(state_->mu);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace kestrune::core::runtime

#pragma once
// Multi-producer, single-consumer queues between tasks.
//
//   auto [tx, rx] = make_channel<Msg>(64);        // bounded
//   auto [tx, rx] = make_unbounded_channel<Msg>();
//
// Senders are copyable; the channel closes when the receiver closes it or
// goes away, when any side calls close(), or when the last sender goes away.
// After closing, what was queued can still be received; receive() answers
// nothing once the channel is closed and drained. Tasks that receive at the
// same time wait in arrival order and each value wakes one of them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t reserved = 0;    // places promised to woken senders
  std::size_t senders = 0;
  bool closed = false;
  std::deque<std::shared_ptr<Waiter>> receive_waiters;  // each woken to look again
  std::deque<std::shared_ptr<Waiter>> send_waiters;
  // Plain threads blocked in send_blocking wait here for a free place.
  std::condition_variable space;
  std::size_t blocking_senders = 0;

  bool bounded() const { return capacity != 0; }
  bool ended() const { return closed || senders == 0; }

  // Under mu: promises a free place to the longest waiting sender.
  std::shared_ptr<Waiter> grant_place() {
    if (!bounded() || send_waiters.empty() || items.size() + reserved >= capacity) return nullptr;
    auto w = std::move(send_waiters.front());
    send_waiters.pop_front();
    w->granted = true;
    ++reserved;
    return w;
  }

  // Under mu: the longest waiting receiver, for one new value.
  std::shared_ptr<Waiter> take_receiver() {
    if (receive_waiters.empty()) return nullptr;
    auto w = std::move(receive_waiters.front());
    receive_waiters.pop_front();
    return w;
  }
  // Under mu: every waiting receiver, for the end of the channel.
  std::deque<std::shared_ptr<Waiter>> take_receivers() { return std::exchange(receive_waiters, {}); }

  void close() {
    std::deque<std::shared_ptr<Waiter>> senders_woken;
    std::deque<std::shared_ptr<Waiter>> receivers_woken;
    {
      std::scoped_lock lock(mu);
      if (closed) return;
      closed = true;
      senders_woken.swap(send_waiters);
      for (auto& w : senders_woken) {
        w->granted = true;
        ++reserved;
      }
      receivers_woken = take_receivers();
    }
    space.notify_all();
    for (auto& w : senders_woken) wake(*w);
    for (auto& w : receivers_woken) wake(*w);
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value, waiting for room on a full bounded channel. False when closed.
  boost::asio::awaitable<bool> send(T value) {
    auto s = state_;
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<detail::Waiter> w;
    std::shared_ptr<detail::Waiter> rx;
    {
      std::scoped_lock lock(s->mu);
      if (s->closed) co_return false;
      if (!s->bounded() || (s->send_waiters.empty() && s->items.size() + s->reserved < s->capacity)) {
        s->items.push_back(std::move(value));
        rx = s->take_receiver();
      } else {
        w = detail::make_waiter(ex);
        s->send_waiters.push_back(w);
      }
    }
    if (!w) {
      if (rx) detail::wake(*rx);
      co_return true;
    }
    detail::OnAbandon abandon([&] {
      std::shared_ptr<detail::Waiter> next;
      {
        std::scoped_lock lock(s->mu);
        if (w->granted) {
          --s->reserved;
          next = s->grant_place();
        } else {
          std::erase(s->send_waiters, w);
        }
      }
      if (next) detail::wake(*next);
    });
    co_await detail::wait_on(w);
    abandon.disarm();
    {
      std::scoped_lock lock(s->mu);
      --s->reserved;
      if (s->closed) co_return false;
      s->items.push_back(std::move(value));
      rx = s->take_receiver();
    }
    if (rx) detail::wake(*rx);
    co_return true;
  }

  // For a plain thread, not a task: queues the value, blocking the thread
  // while a bounded channel is full. False once the channel is closed (the
  // receiving end gone).
  bool send_blocking(T value) {
    auto& s = *state_;
    std::shared_ptr<detail::Waiter> rx;
    {
      std::unique_lock lock(s.mu);
      ++s.blocking_senders;
      s.space.wait(lock, [&] {
        return s.closed || !s.bounded() || (s.send_waiters.empty() && s.items.size() + s.reserved < s.capacity);
      });
      --s.blocking_senders;
      if (s.closed) return false;
      s.items.push_back(std::move(value));
      rx = s.take_receiver();
    }
    if (rx) detail::wake(*rx);
    return true;
  }

  // send_blocking for several values in order, each place taken as it
  // frees, the receiver woken once for all that fit at a time. False once
  // the channel is closed; the values not yet queued are then dropped.
  bool send_blocking_many(std::span<T> values) {
    auto& s = *state_;
    std::size_t next = 0;
    while (next < values.size()) {
      std::shared_ptr<detail::Waiter> rx;
      {
        std::unique_lock lock(s.mu);
        ++s.blocking_senders;
        s.space.wait(lock, [&] {
          return s.closed || !s.bounded() || (s.send_waiters.empty() && s.items.size() + s.reserved < s.capacity);
        });
        --s.blocking_senders;
        if (s.closed) return false;
        do {
          s.items.push_back(std::move(values[next++]));
        } while (next < values.size() && (!s.bounded() || s.items.size() + s.reserved < s.capacity));
        rx = s.take_receiver();
      }
      if (rx) detail::wake(*rx);
    }
    return true;
  }

  // Never waits: a full channel drops the value and says so.
  TrySend try_send(T value) {
    auto& s = *state_;
    std::shared_ptr<detail::Waiter> rx;
    {
      std::scoped_lock lock(s.mu);
      if (s.closed) return TrySend::Closed;
      if (s.bounded() && (!s.send_waiters.empty() || s.items.size() + s.reserved >= s.capacity)) return TrySend::Full;
      s.items.push_back(std::move(value));
      rx = s.take_receiver();
    }
    if (rx) detail::wake(*rx);
    return TrySend::Sent;
  }

  void close() { state_->close(); }
  bool is_closed() const {
    std::scoped_lock lock(state_->mu);
    return state_->closed;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  friend class WeakSender<T>;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add_ref(); }
  struct Adopt {};
  // Takes a place in the sender count already taken under the lock.
  Sender(std::shared_ptr<detail::ChannelState<T>> s, Adopt) : state_(std::move(s)) {}
  void add_ref() {
    if (!state_) return;
    std::scoped_lock lock(state_->mu);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    std::deque<std::shared_ptr<detail::Waiter>> receivers;
    {
      std::scoped_lock lock(state_->mu);
      if (--state_->senders == 0) receivers = state_->take_receivers();
    }
    for (auto& w : receivers) detail::wake(*w);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->close();
  }

  // The next value; nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto s = state_;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      std::shared_ptr<detail::Waiter> next;
      std::optional<T> got;
      bool ended = false;
      bool blocked = false;
      {
        std::scoped_lock lock(s->mu);
        got = pop_locked(*s);
        if (got) {
          next = s->grant_place();
          blocked = s->blocking_senders != 0;
        } else if (s->ended()) {
          ended = true;
        } else {
          w = detail::make_waiter(ex);
          s->receive_waiters.push_back(w);
        }
      }
      if (got) {
        if (next) detail::wake(*next);
        if (blocked) s->space.notify_all();
        co_return got;
      }
      if (ended) co_return std::nullopt;
      detail::OnAbandon abandon([&] {
        std::shared_ptr<detail::Waiter> pass_on;
        {
          std::scoped_lock lock(s->mu);
          auto it = std::find(s->receive_waiters.begin(), s->receive_waiters.end(), w);
          if (it != s->receive_waiters.end()) {
            s->receive_waiters.erase(it);
          } else if (!s->items.empty()) {
            // Woken for a value just as we gave up: it must wake someone.
            pass_on = s->take_receiver();
          }
        }
        if (pass_on) detail::wake(*pass_on);
      });
      co_await detail::wait_on(w);
      abandon.disarm();
    }
  }

  std::optional<T> try_receive() {
    std::shared_ptr<detail::Waiter> next;
    std::optional<T> v;
    bool blocked = false;
    {
      std::scoped_lock lock(state_->mu);
      v = pop_locked(*state_);
      if (v) next = state_->grant_place();
      blocked = v && state_->blocking_senders != 0;
    }
    if (next) detail::wake(*next);
    if (blocked) state_->space.notify_all();
    return v;
  }

  // try_receive for up to `max` values at once, appended to `out` in order;
  // answers how many. Places freed wake the waiting senders once.
  std::size_t try_receive_many(std::vector<T>& out, std::size_t max) {
    std::vector<std::shared_ptr<detail::Waiter>> granted;
    std::size_t taken = 0;
    bool blocked = false;
    {
      std::scoped_lock lock(state_->mu);
      auto& s = *state_;
      while (taken < max && !s.items.empty()) {
        out.push_back(std::move(s.items.front()));
        s.items.pop_front();
        ++taken;
      }
      if (taken != 0) {
        while (auto w = s.grant_place()) granted.push_back(std::move(w));
        blocked = s.blocking_senders != 0;
      }
    }
    for (auto& w : granted) detail::wake(*w);
    if (blocked) state_->space.notify_all();
    return taken;
  }

  // Takes the values at the front, oldest first, for as long as `stale`
  // holds for them; their places go to waiting senders.
  template <class Pred>
  std::vector<T> take_front_while(Pred stale) {
    std::vector<T> out;
    std::vector<std::shared_ptr<detail::Waiter>> granted;
    bool blocked = false;
    {
      std::scoped_lock lock(state_->mu);
      while (!state_->items.empty() && stale(std::as_const(state_->items.front()))) {
        out.push_back(std::move(state_->items.front()));
        state_->items.pop_front();
        if (auto next = state_->grant_place()) granted.push_back(std::move(next));
      }
      blocked = !out.empty() && state_->blocking_senders != 0;
    }
    for (auto& w : granted) detail::wake(*w);
    if (blocked) state_->space.notify_all();
    return out;
  }

  // Takes every value for which `gone` holds, wherever it is queued; the
  // others keep their order, and the places go to waiting senders.
  template <class Pred>
  std::vector<T> take_if(Pred gone) {
    std::vector<T> out;
    std::vector<std::shared_ptr<detail::Waiter>> granted;
    bool blocked = false;
    {
      std::scoped_lock lock(state_->mu);
      for (auto it = state_->items.begin(); it != state_->items.end();) {
        if (!gone(std::as_const(*it))) {
          ++it;
          continue;
        }
        out.push_back(std::move(*it));
        it = state_->items.erase(it);
        if (auto next = state_->grant_place()) granted.push_back(std::move(next));
      }
      blocked = !out.empty() && state_->blocking_senders != 0;
    }
    for (auto& w : granted) detail::wake(*w);
    if (blocked) state_->space.notify_all();
    return out;
  }

  // For a wait on several sources at once (Select): arm parks `waiter` to be
  // woken by the next value or the end (true when one is there already),
  // taking nothing; disarm takes it back, for try_receive to look.
  bool arm(const std::shared_ptr<detail::Waiter>& waiter) {
    std::scoped_lock lock(state_->mu);
    if (!state_->items.empty() || state_->ended()) return true;
    state_->receive_waiters.push_back(waiter);
    return false;
  }
  void disarm(const std::shared_ptr<detail::Waiter>& waiter) {
    std::shared_ptr<detail::Waiter> pass_on;
    {
      std::scoped_lock lock(state_->mu);
      auto& waiters = state_->receive_waiters;
      if (auto it = std::find(waiters.begin(), waiters.end(), waiter); it != waiters.end()) {
        waiters.erase(it);
      } else if (!state_->items.empty()) {
        // The wake-up may have been meant for a value another receiver waits for.
        pass_on = state_->take_receiver();
      }
    }
    if (pass_on) detail::wake(*pass_on);
  }

  void close() { state_->close(); }
  // Closed (or every sender gone) and nothing left to receive: tells an
  // empty try_receive at the end apart from one that only found nothing yet.
  bool drained() const {
    std::scoped_lock lock(state_->mu);
    return state_->items.empty() && state_->ended();
  }
  std::size_t size() const {
    std::scoped_lock lock(state_->mu);
    return state_->items.size();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> pop_locked(detail::ChannelState<T>& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A sending end that keeps nothing open: the channel still closes when the
// last real sender goes, and the weak end then leads nowhere.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const Sender<T>& s) : state_(s.state_) {}

  // A real sender while the channel is open and has one; an empty one otherwise.
  Sender<T> lock() const {
    auto s = state_.lock();
    if (!s) return {};
    {
      std::scoped_lock lock(s->mu);
      if (s->ended()) return {};
      ++s->senders;
    }
    return Sender<T>(std::move(s), typename Sender<T>::Adopt{});
  }
  // Whether this still leads to an open channel and it is the one `other` sends to.
  bool leads_to(const Sender<T>& other) const {
    auto s = state_.lock();
    if (!s || s != other.state_) return false;
    std::scoped_lock lock(s->mu);
    return !s->ended();
  }
  // Whether the channel has closed or lost its last sender.
  bool expired() const {
    auto s = state_.lock();
    if (!s) return true;
    std::scoped_lock lock(s->mu);
    return s->ended();
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kestrune::core::runtime

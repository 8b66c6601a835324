/*
 * Coroutines share one State, co-owned by the mutex, its guards and pending acquires, so it can
 * outlive the AsyncMutex object. A free lock is taken at once; otherwise acquire queues a waiter
 * and suspends until release grants and wakes it. The std::mutex covers only short bookkeeping and
 * is never held across a co_await.
 */
#include "kestrune-core/runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

struct AsyncMutex::State {
  std::mutex mu;
  bool locked = false;
  std::deque<std::shared_ptr<detail::Waiter>> queue;

  // Hands the lock to the next waiter or frees it.
  void release() {
    std::shared_ptr<detail::Waiter> next;
    {
      std::scoped_lock lock(mu);
      if (queue.empty()) {
        locked = false;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
      // locked stays true through the hand-off: with B and C queued, B is granted, C stays queued
      // and try_acquire still fails.
      next->granted = true;
    }
    detail::wake(*next);
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Moving state_ out empties the guard, so a second unlock or the destructor releases nothing.
  if (auto s = std::move(state_)) s->release();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire() {
  auto s = state_;
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> w;
  {
    std::scoped_lock lock(s->mu);
    if (!s->locked) {
      s->locked = true;
    } else {
      w = detail::make_waiter(ex);
      s->queue.push_back(w);
    }
  }
  if (!w) co_return Guard(s);
  detail::OnAbandon abandon([&] {
    bool pass_on = false;
    {
      std::scoped_lock lock(s->mu);
      if (w->granted) {
        pass_on = true;
      } else {
        // Left queued, an abandoned waiter would later be granted a lock that nobody would
        // release.
        std::erase(s->queue, w);
      }
    }
    // Granted just as we gave up: the lock is ours, so hand it on.
    if (pass_on) s->release();
  });
  co_await detail::wait_on(w);
  abandon.disarm();
  co_return Guard(s);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_acquire() {
  std::scoped_lock lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::scoped_lock lock(state_->mu);
  return state_->queue.size();
}

}  // namespace kestrune::core::runtime

/*
 * Wake-ups go to a queue of waiting tasks, oldest first, or are kept as one stored permit. A
 * waiter joins the queue only when no permit is stored, and a permit is stored only when the queue
 * is empty, so the two never exist together. Grants are marked under the mutex, and the waiters
 * are woken after it is released.
 */
#include "kestrune-core/runtime/notify.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {
namespace {
constexpr int kByOne = 1;
constexpr int kByAll = 2;
}  // namespace

struct Notify::State {
  std::mutex mu;
  bool permit = false;
  std::deque<std::shared_ptr<detail::Waiter>> queue;

  void notify_one() {
    std::shared_ptr<detail::Waiter> next;
    {
      std::scoped_lock lock(mu);
      if (queue.empty()) {
        // Repeated calls don't add up: three with nobody waiting still leave one permit.
        permit = true;
        return;
      }
      next = std::move(queue.front());
      queue.pop_front();
      next->granted = true;
      next->grant_kind = kByOne;
    }
    detail::wake(*next);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

boost::asio::awaitable<void> Notify::notified() {
  // The copy keeps the state alive for a suspended wait if the Notify is destroyed first.
  auto s = state_;
  auto ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Waiter> w;
  {
    std::scoped_lock lock(s->mu);
    if (s->permit) {
      s->permit = false;
      co_return;
    }
    w = detail::make_waiter(ex);
    s->queue.push_back(w);
  }
  detail::OnAbandon abandon([&] {
    bool forward = false;
    {
      std::scoped_lock lock(s->mu);
      if (!w->granted) {
        std::erase(s->queue, w);
      } else {
        // A notify_all() grant isn't passed on: that call woke the whole queue and stored a permit
        // besides.
        forward = w->grant_kind == kByOne;
      }
    }
    // A single wake-up meant for us must reach someone.
    if (forward) s->notify_one();
  });
  co_await detail::wait_on(w);
  abandon.disarm();
}

void Notify::notify_one() { state_->notify_one(); }

void Notify::notify_all() {
  std::deque<std::shared_ptr<detail::Waiter>> woken;
  {
    std::scoped_lock lock(state_->mu);
    // Waiters that queue again once woken land in the emptied queue, outside this round.
    woken.swap(state_->queue);
    for (auto& w : woken) {
      w->granted = true;
      w->grant_kind = kByAll;
    }
    state_->permit = true;
  }
  for (auto& w : woken) detail::wake(*w);
}

bool Notify::try_take() {
  std::scoped_lock lock(state_->mu);
  return std::exchange(state_->permit, false);
}

bool Notify::arm(const std::shared_ptr<detail::Waiter>& waiter) {
  std::scoped_lock lock(state_->mu);
  if (state_->permit) return true;
  state_->queue.push_back(waiter);
  return false;
}

void Notify::disarm(const std::shared_ptr<detail::Waiter>& waiter) {
  bool forward = false;
  {
    std::scoped_lock lock(state_->mu);
    const auto it = std::find(state_->queue.begin(), state_->queue.end(), waiter);
    if (it != state_->queue.end()) {
      state_->queue.erase(it);
    } else {
      // Absence from the queue alone proves no grant: arm() doesn't queue the waiter when it finds
      // a permit.
      forward = waiter->granted && waiter->grant_kind == kByOne;
    }
  }
  if (forward) state_->notify_one();
}

std::size_t Notify::waiting() const {
  std::scoped_lock lock(state_->mu);
  return state_->queue.size();
}

}  // namespace kestrune::core::runtime

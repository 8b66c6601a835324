/*
 * Passes units between threads under one mutex, with a condition variable to wake the consumer.
 */
#include "kestrune-capture/rtp/send_queue.hpp"

namespace kestrune::capture::rtp {

std::size_t SendQueue::push(QueuedUnit unit) {
  std::size_t dropped = 0;
  {
    std::scoped_lock lock(mu_);
    // With capacity 3, a fourth push discards the three waiting units, returns 3 and leaves only
    // the new one.
    if (entries_.size() >= capacity_) {
      dropped = entries_.size();
      entries_.clear();
    }
    entries_.push_back(std::move(unit));
  }
  cv_.notify_one();
  return dropped;
}

std::optional<QueuedUnit> SendQueue::pop_wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !entries_.empty() || stop_; });
  if (entries_.empty()) return std::nullopt;
  QueuedUnit unit = std::move(entries_.front());
  entries_.pop_front();
  return unit;
}

void SendQueue::stop() {
  {
    std::scoped_lock lock(mu_);
    // Set under the lock so that a waiter cannot miss it between its check and its sleep.
    stop_ = true;
  }
  cv_.notify_all();
}

std::size_t SendQueue::size() const {
  std::scoped_lock lock(mu_);
  return entries_.size();
}

}  // namespace kestrune::capture::rtp

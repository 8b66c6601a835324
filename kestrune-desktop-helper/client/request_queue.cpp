/*
 * Moves requests from a sending end to a receiving end through one shared QueueState: put appends
 * at the back under the mutex and wakes the waiter, take_until removes from the front. An end that
 * goes away sets its own flag in that state, which the shared pointer keeps alive for the other.
 */
#include "kestrune-desktop-helper/client/request_queue.hpp"

namespace kestrune::desktop_helper::client {

QueuePut RequestSender::put(Request request) {
  if (!state_) return QueuePut::Disconnected;
  {
    // One lock covers the flags, the size check and the push, so no other put can take the last
    // place in between: with capacity 2 and two waiting, a third gets Full.
    std::scoped_lock lock(state_->mu);
    if (state_->sender_gone || state_->receiver_gone) return QueuePut::Disconnected;
    if (state_->items.size() >= state_->capacity) return QueuePut::Full;
    state_->items.push_back(std::move(request));
  }
  state_->ready.notify_one();
  return QueuePut::Queued;
}

void RequestSender::disconnect() {
  if (!state_) return;
  {
    std::scoped_lock lock(state_->mu);
    state_->sender_gone = true;
  }
  // The state stays: a put racing with this sees the flag, never a dangling end.
  state_->ready.notify_all();
}

RequestReceiver::~RequestReceiver() {
  if (!state_) return;
  std::scoped_lock lock(state_->mu);
  state_->receiver_gone = true;
  state_->items.clear();
}

QueueTake RequestReceiver::take_until(platform::MonoTime deadline) {
  std::unique_lock lock(state_->mu);
  // The condition is tested before waiting, so a request already queued is handed out even when
  // the deadline has passed.
  state_->ready.wait_until(lock, deadline, [&] { return !state_->items.empty() || state_->sender_gone; });
  if (!state_->items.empty()) {
    QueueTake t{std::move(state_->items.front()), false};
    state_->items.pop_front();
    return t;
  }
  return QueueTake{std::nullopt, state_->sender_gone};
}

std::pair<RequestSender, RequestReceiver> make_request_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState>(capacity);
  return {RequestSender(s), RequestReceiver(s)};
}

}  // namespace kestrune::desktop_helper::client

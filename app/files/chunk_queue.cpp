/*
 * Hands chunk buffers from one sender to one receiver through a state both ends share. Puts go
 * into the shared deque under the mutex; take swaps that whole deque into taken_ and then serves
 * from there without locking. Closing either end sets its flag under the mutex and drops its hold
 * on the state.
 */
#include "app/files/chunk_queue.hpp"

#include "app/files/inbound_budget.hpp"

namespace kestrune::app::files {

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

// The buffer is moved from only on Accepted. Capacity counts the shared deque alone: with 256, the
// receiver may hold another 256 in taken_.
QueuePut ChunkSender::try_put(ChunkBuffer&& buffer) {
  if (!state_) return QueuePut::Closed;
  bool was_empty = false;
  {
    std::scoped_lock hold(state_->mu);
    if (!state_->receiver_open || !state_->sender_open) return QueuePut::Closed;
    if (state_->buffers.size() >= state_->capacity) return QueuePut::Full;
    was_empty = state_->buffers.empty();
    state_->buffers.push_back(std::move(buffer));
  }
  // The writer only ever waits on an empty queue; a wake-up per chunk would cost a system call each.
  if (was_empty) state_->ready.notify_one();
  return QueuePut::Accepted;
}

void ChunkSender::close() {
  if (!state_) return;
  {
    std::scoped_lock hold(state_->mu);
    // Set under the mutex so that a receiver between its test and its sleep cannot miss the
    // change.
    state_->sender_open = false;
  }
  state_->ready.notify_all();
  state_.reset();
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

std::optional<ChunkBuffer> ChunkReceiver::take() {
  if (!state_) return std::nullopt;
  if (taken_.empty()) {
    std::unique_lock hold(state_->mu);
    state_->ready.wait(hold, [&] { return !state_->buffers.empty() || !state_->sender_open; });
    // Empty after the wait means the sender has closed; buffers queued before that are still
    // delivered.
    if (state_->buffers.empty()) return std::nullopt;
    taken_.swap(state_->buffers);
  }
  ChunkBuffer next = std::move(taken_.front());
  taken_.pop_front();
  return next;
}

void ChunkReceiver::close() {
  if (!state_) return;
  std::deque<ChunkBuffer> left;
  {
    std::scoped_lock hold(state_->mu);
    state_->receiver_open = false;
    left.swap(state_->buffers);
  }
  for (auto& b : taken_) left.push_back(std::move(b));
  taken_.clear();
  std::uint64_t size = 0;
  // Counts capacity, not size, over both deques. Buffers already returned by take are not in this
  // sum.
  for (const auto& b : left) size += b.capacity();
  give_back(inbound_counters().queued, size);
  state_.reset();
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::ChunkQueueState>();
  state->capacity = capacity;
  return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace kestrune::app::files

#pragma once
// The short hand-over from the encoder to the send thread. When the thread
// falls behind, a full queue is emptied rather than trimmed: old frames are
// worth nothing to a live viewer.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::capture::rtp {

struct QueuedUnit {
  Bytes data;
  std::uint32_t rtp_timestamp = 0;
};

class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}

  // Answers how many queued units were dropped to make room.
  std::size_t push(QueuedUnit unit);
  // The oldest unit; waits while the queue is empty. Nothing once stopped and drained.
  std::optional<QueuedUnit> pop_wait();
  void stop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedUnit> entries_;
  bool stop_ = false;
  std::size_t capacity_;
};

}  // namespace kestrune::capture::rtp

#pragma once
// The bounded queue of chunk buffers from a session task to its transfer's
// writer thread. The session side only ever puts without waiting; the
// writer waits. Either side may close it; buffers left in it when the writer
// closes are thrown away and their size given back to the queued bytes.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune::app::files {

inline constexpr std::size_t kWriterQueueBuffers = 256;

using ChunkBuffer = std::vector<std::uint8_t>;

enum class QueuePut : std::uint8_t { Accepted, Full, Closed };

namespace detail {
struct ChunkQueueState {
  std::mutex mu;  // guards everything below; held for one put, take or close
  std::condition_variable ready;
  std::deque<ChunkBuffer> buffers;
  std::size_t capacity = 0;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

class ChunkSender {
 public:
  ChunkSender() = default;
  explicit ChunkSender(std::shared_ptr<detail::ChunkQueueState> state) : state_(std::move(state)) {}
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender() { close(); }

  // Never waits. A refused buffer is thrown away.
  QueuePut try_put(ChunkBuffer&& buffer);
  // The writer sees the end once it has taken what is queued.
  void close();

 private:
  std::shared_ptr<detail::ChunkQueueState> state_;
};

class ChunkReceiver {
 public:
  ChunkReceiver() = default;
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueueState> state) : state_(std::move(state)) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver() { close(); }

  // The next buffer; nothing once the sender closed and all is taken.
  // Takes everything queued at once, so the sender finds the queue empty
  // again while the writer works through what it took.
  std::optional<ChunkBuffer> take();
  // Refuses further puts and throws away what is queued.
  void close();

 private:
  std::shared_ptr<detail::ChunkQueueState> state_;
  std::deque<ChunkBuffer> taken_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_queue(std::size_t capacity = kWriterQueueBuffers);

}  // namespace kestrune::app::files

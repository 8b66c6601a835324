#pragma once
// The hand-over from the client's holders to its request thread: at most a
// fixed number of requests waiting, a put that never waits (a full queue
// says so and keeps nothing), and a take that waits until a deadline. The
// sending end going away disconnects the queue; so does the receiving end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrune-desktop-helper/request.hpp"
#include "platform/clock.hpp"

namespace kestrune::desktop_helper::client {

enum class QueuePut { Queued, Full, Disconnected };

struct QueueTake {
  std::optional<Request> request;  // nothing: timed out or disconnected
  bool disconnected = false;
};

namespace detail {
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Request> items;
  const std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {}
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&& other) noexcept {
    if (this != &other) {
      disconnect();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~RequestSender() { disconnect(); }

  // Safe from any number of threads at once.
  QueuePut put(Request request);
  void disconnect();

 private:
  std::shared_ptr<detail::QueueState> state_;
};

class RequestReceiver {
 public:
  RequestReceiver() = default;
  explicit RequestReceiver(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) = delete;
  ~RequestReceiver();

  // The oldest request, waiting until `deadline` for one. What was queued
  // before the sender went away is still handed out first.
  QueueTake take_until(platform::MonoTime deadline);

 private:
  std::shared_ptr<detail::QueueState> state_;
};

std::pair<RequestSender, RequestReceiver> make_request_queue(std::size_t capacity);

}  // namespace kestrune::desktop_helper::client

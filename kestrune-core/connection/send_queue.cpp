#include "kestrune-core/connection/send_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>

#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::connection {

namespace asio = boost::asio;

SendQueue::SendQueue(asio::any_io_executor executor, SendGroup send, WaitRoom wait_room, std::size_t bound)
    : executor_(std::move(executor)), send_(std::move(send)), wait_room_(std::move(wait_room)), bound_(bound) {}

SendQueue::Push SendQueue::try_push(const SocketAddress& to, ByteView frame, std::error_code* refusal) {
  bool start = false;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return Push::closed;
    if (refused_ && refused_->first == to) {
      if (refusal) *refusal = refused_->second;
      refused_.reset();
      return Push::refused;
    }
    if (queued_locked() >= bound_) return Push::full;
    if (filling_count_ == filling_.size()) filling_.emplace_back();
    Item& item = filling_[filling_count_++];
    item.to = to;
    item.frame.assign(frame.begin(), frame.end());
    if (!active_) {
      active_ = true;
      start = true;
    }
  }
  if (start) start_drain();
  return Push::queued;
}

void SendQueue::start_drain() {
  // Deferred: on a worker it runs on this thread once the current task
  // yields, after the sends that task makes until then.
  asio::defer(executor_, [self = shared_from_this()] { (void)self->drain_now(); });
}

bool SendQueue::drain_now() {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) {
        active_ = running_ = false;
        return true;
      }
      running_ = true;
      if (send_from_ == send_count_) {
        if (filling_count_ == 0) {
          active_ = running_ = false;
          return true;
        }
        std::swap(filling_, sending_);
        send_count_ = filling_count_;
        send_from_ = 0;
        filling_count_ = 0;
      }
    }
    // The run of datagrams to one address at the front goes in one call.
    const SocketAddress to = sending_[send_from_].to;
    std::size_t end = send_from_ + 1;
    while (end < send_count_ && sending_[end].to == to) ++end;
    views_.clear();
    for (std::size_t i = send_from_; i < end; ++i) views_.emplace_back(sending_[i].frame);
    const Sent sent = send_(to, views_);
    bool full = false;
    {
      std::scoped_lock lock(mu_);
      send_from_ += sent.sent;
      if (send_from_ < end && !sent.full) {
        // Refused outright: dropped, and answered to the next send to the address.
        refused_.emplace(to, sent.error);
        ++send_from_;
      }
      full = send_from_ < end && sent.full;
      if (full) running_ = false;
    }
    room_.notify_all();
    if (full) {
      asio::co_spawn(executor_, drain_waiting(to), asio::detached);
      return false;
    }
  }
}

asio::awaitable<void> SendQueue::drain_waiting(SocketAddress full_for) {
  auto self = shared_from_this();
  const std::error_code ec = co_await wait_room_(full_for);
  if (ec) {
    // The socket is gone: nothing queued can leave any more.
    close();
    std::scoped_lock lock(mu_);
    active_ = false;
    co_return;
  }
  (void)drain_now();  // when the socket fills again, it starts the next wait
}

asio::awaitable<void> SendQueue::room() {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_ || queued_locked() < bound_) break;
    }
    co_await room_.notified();
  }
  // One stored wake-up may have served several waiters: hand it on.
  room_.notify_one();
}

asio::awaitable<std::error_code> SendQueue::push(const SocketAddress& to, ByteView frame) {
  for (;;) {
    std::error_code refusal;
    switch (try_push(to, frame, &refusal)) {
      case Push::queued:
        co_return std::error_code{};
      case Push::closed:
        co_return std::make_error_code(std::errc::operation_canceled);
      case Push::refused:
        co_return refusal;
      case Push::full:
        co_await room();
        break;
    }
  }
}

void SendQueue::close() {
  std::vector<Item> dropped_filling;
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    filling_count_ = 0;
    if (!active_) {
      send_from_ = send_count_ = 0;
      dropped_filling.swap(filling_);
    }
  }
  room_.notify_all();
}

void SendQueue::close_sending(const SendGroup& last) {
  std::vector<Item> left;
  std::vector<Item> filling;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (!running_) {
      // No drain touches these any more: it sees the queue closed first.
      left.assign(std::make_move_iterator(sending_.begin() + static_cast<std::ptrdiff_t>(send_from_)),
                  std::make_move_iterator(sending_.begin() + static_cast<std::ptrdiff_t>(send_count_)));
      filling.assign(std::make_move_iterator(filling_.begin()),
                     std::make_move_iterator(filling_.begin() + static_cast<std::ptrdiff_t>(filling_count_)));
      send_from_ = send_count_ = 0;
    }
    filling_count_ = 0;
  }
  room_.notify_all();
  left.insert(left.end(), std::make_move_iterator(filling.begin()), std::make_move_iterator(filling.end()));
  std::vector<ByteView> views;
  for (std::size_t from = 0; from < left.size();) {
    std::size_t end = from + 1;
    while (end < left.size() && left[end].to == left[from].to) ++end;
    views.clear();
    for (std::size_t i = from; i < end; ++i) views.emplace_back(left[i].frame);
    const Sent sent = last(left[from].to, views);
    if (sent.full) break;
    // A refused one is skipped; the rest of its run gets its own try.
    from += sent.sent < end - from ? sent.sent + 1 : sent.sent;
  }
}

std::size_t SendQueue::queued() const {
  std::scoped_lock lock(mu_);
  return closed_ ? 0 : queued_locked();
}

bool SendQueue::holds_for(const SocketAddress& to) const {
  std::scoped_lock lock(mu_);
  if (closed_) return false;
  for (std::size_t i = 0; i < filling_count_; ++i)
    if (filling_[i].to == to) return true;
  for (std::size_t i = send_from_; i < send_count_; ++i)
    if (sending_[i].to == to) return true;
  return false;
}

}  // namespace kestrune::core::connection

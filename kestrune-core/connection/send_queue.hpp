#pragma once
// Node-internal: the node's queue of sealed session datagrams. A send copies
// its datagram in and returns; the datagrams leave in the order queued,
// several per system call, from one drain at a time. The drain is deferred on
// the thread of the send that found the queue idle, so a task that sends a
// run of payloads before it next waits pays one system call for the run, and
// no other thread is woken for it. Senders append while the drain sends.
//
// Bounded: at `bound` datagrams a send waits for room (the drain waits in
// turn for the socket's). A datagram the socket refuses outright is dropped
// as the network would drop it, and its error is answered to the next send
// to the same address. Closed: what is queued is dropped, sends fail.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "kestrune-core/connection/socket_address.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::core::connection {

inline constexpr std::size_t kSendQueueBound = 256;

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  // What one call to the socket did with datagrams to one address.
  struct Sent {
    std::size_t sent = 0;   // from the front
    bool full = false;      // stopped by a full send buffer
    std::error_code error;  // else what refused the next one
  };
  // Sends datagrams to one address from the front, several per call.
  using SendGroup = std::function<Sent(const SocketAddress&, std::span<const ByteView>)>;
  // Waits until the socket that serves the address takes datagrams again.
  using WaitRoom = std::function<boost::asio::awaitable<std::error_code>(const SocketAddress&)>;

  SendQueue(boost::asio::any_io_executor executor, SendGroup send, WaitRoom wait_room,
            std::size_t bound = kSendQueueBound);
  static std::shared_ptr<SendQueue> make(boost::asio::any_io_executor executor, SendGroup send, WaitRoom wait_room,
                                         std::size_t bound = kSendQueueBound) {
    return std::make_shared<SendQueue>(std::move(executor), std::move(send), std::move(wait_room), bound);
  }

  enum class Push { queued, full, closed, refused };
  // A copy of `frame` for `to`, unless full or closed; refused: an earlier
  // datagram to `to` was refused with `*refusal` (this one is not queued).
  Push try_push(const SocketAddress& to, ByteView frame, std::error_code* refusal = nullptr);
  // Waits until fewer than `bound` datagrams are queued, or the queue is closed.
  boost::asio::awaitable<void> room();
  // try_push, waiting for room while full. An error: closed
  // (operation_canceled) or an earlier refusal to `to`.
  boost::asio::awaitable<std::error_code> push(const SocketAddress& to, ByteView frame);

  void close();
  // Closes, and first hands what is queued to `last` once, without waiting
  // (a datagram the socket cannot take now is dropped): the node's end, so
  // what a task sent just before it let the node go still leaves. Only
  // what a drain running now holds is left to it.
  void close_sending(const SendGroup& last);
  std::size_t queued() const;
  // Whether a datagram to `to` is queued or being sent now.
  bool holds_for(const SocketAddress& to) const;
  std::size_t bound() const { return bound_; }

 private:
  struct Item {
    SocketAddress to;
    Bytes frame;  // keeps its room from one use to the next
  };
  void start_drain();
  // Sends until the queue is empty (true) or the socket is full (false).
  bool drain_now();
  boost::asio::awaitable<void> drain_waiting(SocketAddress full_for);
  std::size_t queued_locked() const { return filling_count_ + (send_count_ - send_from_); }

  boost::asio::any_io_executor executor_;
  SendGroup send_;
  WaitRoom wait_room_;
  const std::size_t bound_;

  mutable std::mutex mu_;  // guards every field below but views_
  std::vector<Item> filling_;  // appended to by the senders
  std::size_t filling_count_ = 0;
  std::vector<Item> sending_;  // the drain's, swapped in from filling_ when it is done with the last
  std::size_t send_from_ = 0;
  std::size_t send_count_ = 0;
  bool active_ = false;   // a drain is scheduled, running or waiting for room
  bool running_ = false;  // a drain is sending now
  bool closed_ = false;
  std::optional<std::pair<SocketAddress, std::error_code>> refused_;
  std::vector<ByteView> views_;  // the drain's alone
  runtime::Notify room_;
};

}  // namespace kestrune::core::connection

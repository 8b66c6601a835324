#pragma once
// Node-internal: the queue of one session's received payloads. The receive
// loop fills it on its own thread; a reader waiting for it is resumed as a
// continuation of that thread (deferred, not posted), so a datagram is read,
// opened, queued and taken without waking another thread, and one wake-up
// serves every payload queued before the reader runs. Readers wait in arrival
// order; a wait can be cancelled, and a wake-up that lands after the
// cancellation is handed on to the next reader, never lost.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"

namespace kestrune::core::connection {

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  static std::shared_ptr<Inbox> make() { return std::make_shared<Inbox>(); }

  // Queues the payload; false (and dropped) once closed.
  bool push(Bytes payload);
  // No payload is queued from now on; waiting readers wake to drain.
  void close();
  bool closed() const;

  std::optional<Bytes> try_pop();
  // The next payload; none once closed and drained.
  boost::asio::awaitable<std::optional<Bytes>> pop();

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiting {
    std::uint64_t ticket = 0;
    Handler handler;
    boost::asio::any_io_executor executor;  // the reader's own
  };
  struct CancelWait;

  boost::asio::awaitable<void> wait(const boost::asio::any_io_executor& executor);
  void cancel(std::uint64_t ticket);
  // A reader woken but cancelled before it looked: the next one looks instead.
  void pass_on();
  static void resume(Waiting waiting, boost::system::error_code ec);

  mutable std::mutex mu_;  // guards every field below
  std::deque<Bytes> items_;
  std::deque<Waiting> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
};

// The node's end of an inbox: the inbox closes when the last one goes.
class InboxWriter {
 public:
  explicit InboxWriter(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  ~InboxWriter() { inbox_->close(); }
  InboxWriter(const InboxWriter&) = delete;
  InboxWriter& operator=(const InboxWriter&) = delete;

  bool push(Bytes payload) const { return inbox_->push(std::move(payload)); }

 private:
  std::shared_ptr<Inbox> inbox_;
};

// The session's end: closes the inbox when it goes, so later payloads are dropped.
class InboxReader {
 public:
  InboxReader() = default;
  explicit InboxReader(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  InboxReader(InboxReader&&) noexcept = default;
  InboxReader& operator=(InboxReader&& other) noexcept {
    if (this != &other) {
      if (inbox_) inbox_->close();
      inbox_ = std::move(other.inbox_);
    }
    return *this;
  }
  InboxReader(const InboxReader&) = delete;
  InboxReader& operator=(const InboxReader&) = delete;
  ~InboxReader() {
    if (inbox_) inbox_->close();
  }

  boost::asio::awaitable<std::optional<Bytes>> pop() { return inbox_->pop(); }
  std::optional<Bytes> try_pop() { return inbox_->try_pop(); }

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace kestrune::core::connection

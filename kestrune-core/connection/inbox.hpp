#pragma once
// Node-internal: the queue of one session's received payloads. The receive
// loop fills it on its own thread; a reader waiting for it is resumed as a
// continuation of that thread (deferred, not posted), so a datagram is read,
// opened, queued and taken without waking another thread, and one wake-up
// serves every payload queued before the reader runs. Readers wait in arrival
// order; a wait can be cancelled, and a wake-up that lands after the
// cancellation is handed on to the next reader, never lost.
//
// An inbox is bounded by count and bytes, whichever comes first: one
// handshake earns a sender a session, not the host's memory. Past the bound
// new payloads are dropped and counted; the reader still gets every payload
// queued before it, in order.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "platform/clock.hpp"

namespace kestrune::core::connection {

struct InboxBound {
  std::size_t payloads = 8192;
  std::size_t bytes = std::size_t{16} << 20;
};
inline constexpr InboxBound kInboxBound{};
// Drops at the bound are reported at most this often per inbox.
inline constexpr std::chrono::seconds kInboxDropReportInterval{1};

enum class Pushed { queued, full, closed };

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(InboxBound bound = kInboxBound) : bound_(bound) {}
  static std::shared_ptr<Inbox> make(InboxBound bound = kInboxBound) { return std::make_shared<Inbox>(bound); }

  // Queues the payload; full: dropped at the bound (and counted); closed:
  // dropped, nothing is queued any more.
  Pushed push(Bytes payload);
  // The payloads dropped at the bound since the last report, when one is due
  // at `now`: the first drop is reported at once, later ones at most once
  // per kInboxDropReportInterval.
  std::optional<std::uint64_t> drop_report(platform::MonoTime now);
  std::uint64_t dropped() const;
  std::size_t queued() const;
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
  std::optional<Bytes> take_front();  // under mu_, items_ not empty

  const InboxBound bound_;
  mutable std::mutex mu_;  // guards every field below
  std::deque<Bytes> items_;
  std::size_t bytes_ = 0;  // of items_
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<platform::MonoTime> reported_;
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

  Pushed push(Bytes payload) const { return inbox_->push(std::move(payload)); }
  std::optional<std::uint64_t> drop_report(platform::MonoTime now) const { return inbox_->drop_report(now); }
  std::size_t queued() const { return inbox_->queued(); }
  std::uint64_t dropped() const { return inbox_->dropped(); }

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

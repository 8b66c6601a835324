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
// queued before it, in order. Until the host takes its caller in, a
// session's inbox has a smaller bound and also draws on a budget that all
// such inboxes of the node share, so many handshakes earn no more than one.
//
// A reader parked here is a completion handler that no Asio service owns, so
// a runtime torn down under it would keep it (and the session its task
// holds) for ever: each execution context of a reader has a service that
// drops the parked readers of its context when the context shuts down.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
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
// A session the host has not taken in yet.
inline constexpr InboxBound kUnacceptedInboxBound{.payloads = 8192, .bytes = std::size_t{1} << 20};
// What all of a node's sessions not yet taken in may queue together.
inline constexpr std::size_t kUnacceptedBudgetBytes = std::size_t{64} << 20;
// Drops at the bound are reported at most this often per inbox.
inline constexpr std::chrono::seconds kInboxDropReportInterval{1};

enum class Pushed { queued, full, closed };

// Bytes that several inboxes queue together, up to a limit; lock-free.
class InboxBudget {
 public:
  explicit InboxBudget(std::size_t limit = kUnacceptedBudgetBytes) : limit_(limit) {}
  // All of `bytes` or nothing.
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  explicit Inbox(InboxBound bound = kInboxBound, std::shared_ptr<InboxBudget> shared = nullptr)
      : bound_(bound), shared_(std::move(shared)) {}
  ~Inbox();
  static std::shared_ptr<Inbox> make(InboxBound bound = kInboxBound, std::shared_ptr<InboxBudget> shared = nullptr) {
    return std::make_shared<Inbox>(bound, std::move(shared));
  }

  // Queues the payload; full: dropped at the bound or for want of the
  // shared budget (and counted); closed: dropped, nothing is queued any more.
  Pushed push(Bytes payload);
  // From now on the inbox has `bound` and draws on no shared budget; what it
  // holds is given back to that budget.
  void leave_budget(InboxBound bound = kInboxBound);
  // Whether a reader has ever taken a payload.
  bool read() const { return read_.load(std::memory_order_relaxed); }
  // The payloads dropped at the bound since the last report, when one is due
  // at `now`: the first drop is reported at once, later ones at most once
  // per kInboxDropReportInterval.
  std::optional<std::uint64_t> drop_report(platform::MonoTime now);
  std::uint64_t dropped() const;
  std::size_t queued() const;
  std::size_t readers_waiting() const;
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
  friend class InboxTeardown;

  boost::asio::awaitable<void> wait(const boost::asio::any_io_executor& executor);
  void cancel(std::uint64_t ticket);
  // The parked readers whose executor belongs to `context`, destroyed
  // unresumed (their context is going away).
  void drop_waiting(const boost::asio::execution_context& context);
  // A reader woken but cancelled before it looked: the next one looks instead.
  void pass_on();
  static void resume(Waiting waiting, boost::system::error_code ec);
  std::optional<Bytes> take_front();  // under mu_, items_ not empty

  mutable std::mutex mu_;  // guards every field below but read_
  InboxBound bound_;
  std::shared_ptr<InboxBudget> shared_;  // while set, items_ are drawn from it
  std::deque<Bytes> items_;
  std::size_t bytes_ = 0;  // of items_
  const boost::asio::execution_context* enlisted_ = nullptr;  // whose teardown knows us
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  std::optional<platform::MonoTime> reported_;
  std::deque<Waiting> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
  std::atomic<bool> read_{false};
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
  std::size_t readers_waiting() const { return inbox_->readers_waiting(); }
  bool read() const { return inbox_->read(); }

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
  void leave_budget() {
    if (inbox_) inbox_->leave_budget();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

}  // namespace kestrune::core::connection

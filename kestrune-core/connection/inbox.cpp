#include "kestrune-core/connection/inbox.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace kestrune::core::connection {

namespace asio = boost::asio;

// Installed in the waiting reader's cancellation slot. It may outlive the
// wait (the slot keeps it until the reader's next operation), so it holds
// the inbox weakly and names its wait by ticket.
struct Inbox::CancelWait {
  std::weak_ptr<Inbox> inbox;
  std::uint64_t ticket = 0;
  void operator()(asio::cancellation_type) const {
    if (auto in = inbox.lock()) in->cancel(ticket);
  }
};

Pushed Inbox::push(Bytes payload) {
  std::optional<Waiting> woken;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return Pushed::closed;
    if (items_.size() >= bound_.payloads || payload.size() > bound_.bytes - bytes_) {
      ++dropped_;
      ++unreported_;
      return Pushed::full;
    }
    bytes_ += payload.size();
    items_.push_back(std::move(payload));
    if (!waiting_.empty()) {
      woken.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  if (woken) resume(std::move(*woken), {});
  return Pushed::queued;
}

std::optional<std::uint64_t> Inbox::drop_report(platform::MonoTime now) {
  std::scoped_lock lock(mu_);
  if (unreported_ == 0) return std::nullopt;
  if (reported_ && now - *reported_ < kInboxDropReportInterval) return std::nullopt;
  reported_ = now;
  return std::exchange(unreported_, 0);
}

std::uint64_t Inbox::dropped() const {
  std::scoped_lock lock(mu_);
  return dropped_;
}

std::size_t Inbox::queued() const {
  std::scoped_lock lock(mu_);
  return items_.size();
}

void Inbox::close() {
  std::deque<Waiting> woken;
  {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    woken.swap(waiting_);
  }
  for (auto& w : woken) resume(std::move(w), {});
}

std::optional<Bytes> Inbox::take_front() {
  std::optional<Bytes> v(std::move(items_.front()));
  items_.pop_front();
  bytes_ -= v->size();
  return v;
}

bool Inbox::closed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

std::optional<Bytes> Inbox::try_pop() {
  std::scoped_lock lock(mu_);
  if (items_.empty()) return std::nullopt;
  return take_front();
}

asio::awaitable<std::optional<Bytes>> Inbox::pop() {
  auto self = shared_from_this();  // a waiting reader keeps its inbox
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (!items_.empty()) co_return take_front();
      if (closed_) co_return std::nullopt;
    }
    co_await wait(executor);
    // Woken, but the race this wait was part of was already decided: the
    // wake-up goes to the next reader rather than win late.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      pass_on();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

asio::awaitable<void> Inbox::wait(const asio::any_io_executor& executor) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this, &executor](auto handler) {
        auto own = asio::get_associated_executor(handler, executor);
        std::unique_lock lock(mu_);
        if (!items_.empty() || closed_) {
          lock.unlock();
          asio::post(own, asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        const std::uint64_t ticket = ++next_ticket_;
        // The erased handler forwards the reader's cancellation to a slot of
        // its own, so the wait listens there.
        Handler erased(std::move(handler));
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this(), ticket});
        waiting_.push_back(Waiting{.ticket = ticket, .handler = std::move(erased), .executor = own});
      },
      asio::use_awaitable);
}

void Inbox::cancel(std::uint64_t ticket) {
  std::optional<Waiting> cancelled;
  {
    std::scoped_lock lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    if (it == waiting_.end()) return;  // already woken: the reader hands it on
    cancelled.emplace(std::move(*it));
    waiting_.erase(it);
  }
  auto executor = cancelled->executor;
  asio::post(executor, asio::append(std::move(cancelled->handler), asio::error::operation_aborted));
}

void Inbox::pass_on() {
  std::optional<Waiting> next;
  {
    std::scoped_lock lock(mu_);
    if ((items_.empty() && !closed_) || waiting_.empty()) return;
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  resume(std::move(*next), {});
}

void Inbox::resume(Waiting waiting, boost::system::error_code ec) {
  // Deferred: on a thread of the reader's runtime it runs on this thread once
  // the current handler (the receive loop's turn) yields.
  auto executor = waiting.executor;
  asio::defer(executor, asio::append(std::move(waiting.handler), ec));
}

}  // namespace kestrune::core::connection

#include "kestrune-core/connection/inbox.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrune::core::connection {

namespace asio = boost::asio;

// Knows the inboxes where readers of its execution context park, and drops
// those readers when the context shuts down (as Asio's own services drop
// their pending operations), so a task parked in an inbox goes with its
// runtime and the session it holds goes with the task.
class InboxTeardown final : public asio::execution_context::service {
 public:
  using key_type = InboxTeardown;
  static inline asio::execution_context::id id;

  explicit InboxTeardown(asio::execution_context& context) : service(context) {}

  void enlist(std::weak_ptr<Inbox> inbox) {
    std::scoped_lock lock(mu_);
    // Gone inboxes are swept once their number has doubled.
    if (inboxes_.size() >= sweep_at_) {
      std::erase_if(inboxes_, [](const std::weak_ptr<Inbox>& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, inboxes_.size() * 2);
    }
    inboxes_.push_back(std::move(inbox));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Inbox>> all;
    {
      std::scoped_lock lock(mu_);
      all.swap(inboxes_);
    }
    for (auto& weak : all) {
      if (auto inbox = weak.lock()) inbox->drop_waiting(context());
    }
  }

  std::mutex mu_;  // guards the two fields below
  std::vector<std::weak_ptr<Inbox>> inboxes_;
  std::size_t sweep_at_ = 64;
};

bool InboxBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

Inbox::~Inbox() {
  if (shared_) shared_->give(bytes_);
}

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
    if (items_.size() >= bound_.payloads || payload.size() > bound_.bytes - bytes_ ||
        (shared_ && !shared_->take(payload.size()))) {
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

void Inbox::leave_budget(InboxBound bound) {
  std::scoped_lock lock(mu_);
  bound_ = bound;
  if (auto shared = std::exchange(shared_, nullptr)) shared->give(bytes_);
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

std::size_t Inbox::readers_waiting() const {
  std::scoped_lock lock(mu_);
  return waiting_.size();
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
  if (shared_) shared_->give(v->size());
  read_.store(true, std::memory_order_relaxed);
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
        const asio::execution_context& context = asio::query(own, asio::execution::context);
        if (enlisted_ != &context) {
          // Once per inbox and context: later waits find it enlisted.
          enlisted_ = &context;
          asio::use_service<InboxTeardown>(const_cast<asio::execution_context&>(context)).enlist(weak_from_this());
        }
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

void Inbox::drop_waiting(const asio::execution_context& context) {
  std::vector<Waiting> dropped;
  {
    std::scoped_lock lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (&asio::query(it->executor, asio::execution::context) == &context) {
        dropped.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    if (enlisted_ == &context) enlisted_ = nullptr;
  }
  // Destroyed here, after the lock: a frame going may close this very inbox.
  dropped.clear();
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

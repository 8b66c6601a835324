#pragma once
// The one suspension point every primitive here is built on: a task parks on
// a slot and another thread wakes it. Waiting is cancellable (racing against a
// deadline cancels the loser), and a wake that lands after a cancellation is
// never lost: each primitive marks the waiter granted under its own lock and
// the waiter hands a grant it did not use back on the way out.
//
// A race (with_deadline, `||`) is decided without loss only when its branches
// share one strand or thread; spawn() gives every task a strand of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace kestrune::core::runtime::detail {

class WaitSlot;

struct Waiter {
  std::shared_ptr<WaitSlot> slot;
  // Guarded by the owning primitive's lock.
  bool granted = false;
  int grant_kind = 0;
};

std::shared_ptr<Waiter> make_waiter(const boost::asio::any_io_executor& ex);

// Suspends until woken; throws operation_aborted when the task is cancelled.
boost::asio::awaitable<void> wait_on(std::shared_ptr<Waiter> waiter);

// Thread-safe; call without holding the primitive's lock. Does nothing on a
// thread that is tearing a runtime's queues down (TeardownScope), nor once
// the waiter's context has begun to shut down: a task parked there is
// destroyed, never resumed.
void wake(const Waiter& waiter);

// While a thread destroys a runtime's queues, the tasks parked in them are
// destroyed, never resumed, and their clean-ups (a lock handed on, a waiter
// released) must not wake anyone: the wake-up would go into queues that are
// being torn down.
class TeardownScope {
 public:
  TeardownScope();
  ~TeardownScope();
  TeardownScope(const TeardownScope&) = delete;
  TeardownScope& operator=(const TeardownScope&) = delete;
};

// Runs a clean-up when a wait is abandoned (cancelled or its frame destroyed).
template <class F>
class OnAbandon {
 public:
  explicit OnAbandon(F f) : f_(std::move(f)) {}
  OnAbandon(const OnAbandon&) = delete;
  OnAbandon& operator=(const OnAbandon&) = delete;
  ~OnAbandon() {
    if (armed_) f_();
  }
  void disarm() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace kestrune::core::runtime::detail

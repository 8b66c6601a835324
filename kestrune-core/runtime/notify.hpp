#pragma once
// A wake-up signal for tasks. notify_one wakes the longest waiter or, when
// nobody waits, stores one permit that the next notified() takes at once, so
// a wake-up sent before the wait is not lost. notify_all wakes every waiter
// and also stores one permit.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  boost::asio::awaitable<void> notified();
  void notify_one();
  void notify_all();
  std::size_t waiting() const;

  // Takes the stored permit, without waiting; false when there is none.
  bool try_take();
  // For a wait on several sources at once (Select): arm parks `waiter` here
  // without taking anything (true when a permit is stored already); disarm
  // takes it back, and a wake-up it had been handed is stored again as the
  // permit (or goes to the next waiter), for try_take to find. A waiter is
  // armed on one Notify at a time.
  bool arm(const std::shared_ptr<detail::Waiter>& waiter);
  void disarm(const std::shared_ptr<detail::Waiter>& waiter);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::core::runtime

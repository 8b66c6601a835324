#pragma once
// A wake-up signal for tasks. notify_one wakes the longest waiter or, when
// nobody waits, stores one permit that the next notified() takes at once, so
// a wake-up sent before the wait is not lost. notify_all wakes every waiter
// and also stores one permit.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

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

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::core::runtime

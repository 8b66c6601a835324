#pragma once
// An asynchronous lock granted strictly in arrival order:
//
//   auto guard = co_await table_lock.acquire();
//
// The guard releases on destruction; a release hands the lock straight to the
// longest waiter, so a late arrival can never overtake.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace kestrune::core::runtime {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> acquire();
  // Only when free and nobody is queued.
  std::optional<Guard> try_acquire();
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::core::runtime

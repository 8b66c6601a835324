#pragma once
// Racing a wait against a deadline ("waits at most 60 s"). The loser is
// cancelled; with a ManualClock the deadline passes only when the test says so.
// The race is the runtime's race (race.hpp): on a strand of its own, reached by
// the caller's cancellation through the runtime's hand-over.
//
//   auto msg = co_await with_timeout(clock, kAuthTimeout, rx.receive());
//   if (!msg) { /* timed out */ }

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/race.hpp"

namespace kestrune::core::runtime {

enum class Winner { Operation, Deadline };

namespace detail {
// The race operator flattens a std::variant result into its own variant, so
// the operation's value travels in a box of its own.
template <class T>
struct Boxed {
  T value;
};
template <class T>
boost::asio::awaitable<Boxed<T>> boxed(boost::asio::awaitable<T> op) {
  // A named local: GCC 12 mishandles a co_await inside an initialiser.
  T value = co_await std::move(op);
  co_return Boxed<T>{std::move(value)};
}

}  // namespace detail

// The operation's result, or nothing when the deadline came first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<T> op) {
  auto boxed = detail::boxed(std::move(op));
  auto sleeping = clock.sleep_until(deadline);
  auto r = co_await race(std::move(boxed), std::move(sleeping));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}

boost::asio::awaitable<Winner> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op);

template <class T>
auto with_timeout(Clock& clock, std::chrono::nanoseconds limit, boost::asio::awaitable<T> op) {
  return with_deadline(clock, clock.now() + limit, std::move(op));
}

}  // namespace kestrune::core::runtime

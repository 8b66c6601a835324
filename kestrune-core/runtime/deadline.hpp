#pragma once
// Racing a wait against a deadline ("waits at most 60 s"). The loser is
// cancelled; with a ManualClock the deadline passes only when the test says so.
//
//   auto msg = co_await with_timeout(clock, kAuthTimeout, rx.receive());
//   if (!msg) { /* timed out */ }

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "kestrune-core/runtime/clock.hpp"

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

template <class T>
boost::asio::awaitable<std::optional<T>> race_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (detail::boxed(std::move(op)) || clock.sleep_until(deadline));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r).value));
  co_return std::nullopt;
}
boost::asio::awaitable<Winner> race_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op);

// The race's two branches and the cancellation of the loser must never run
// at the same time (cancellation slots are not thread-safe), whatever
// executor the caller runs on: the race gets a strand of its own.
template <class R>
boost::asio::awaitable<R> on_own_strand(boost::asio::awaitable<R> race) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(race), boost::asio::use_awaitable);
}
}  // namespace detail

// The operation's result, or nothing when the deadline came first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<T> op) {
  return detail::on_own_strand(detail::race_deadline(clock, deadline, std::move(op)));
}

boost::asio::awaitable<Winner> with_deadline(Clock& clock, MonoTime deadline, boost::asio::awaitable<void> op);

template <class T>
auto with_timeout(Clock& clock, std::chrono::nanoseconds limit, boost::asio::awaitable<T> op) {
  return with_deadline(clock, clock.now() + limit, std::move(op));
}

}  // namespace kestrune::core::runtime

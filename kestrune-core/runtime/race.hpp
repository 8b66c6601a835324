#pragma once
// Racing two tasks: the first to end wins, the other is cancelled and
// awaited. The race runs inside one hop (hop.hpp): both branches and the
// loser's cancellation on one strand of their own, reached by the caller's
// cancellation only through the runtime's hand-over.
//
//   auto receiving = rx.receive();
//   auto sleeping = clock.sleep_for(5s);
//   auto r = co_await race(std::move(receiving), std::move(sleeping));  // std::variant<std::optional<T>, std::monostate>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "kestrune-core/runtime/hop.hpp"

namespace kestrune::core::runtime {

namespace detail {

template <class A, class B>
using RaceResult = typename decltype(boost::asio::experimental::awaitable_operators::operator||(
    std::declval<boost::asio::awaitable<A>>(), std::declval<boost::asio::awaitable<B>>()))::value_type;

// The race's variant need not be default-constructible; the hop's result must be.
template <class R>
boost::asio::awaitable<std::optional<R>> boxed_race(boost::asio::awaitable<R> both) {
  // A named local: GCC 12 mishandles a co_await inside an initialiser.
  R r = co_await std::move(both);
  co_return std::optional<R>(std::move(r));
}

}  // namespace detail

// The first of two tasks to end; the other is cancelled and awaited. Both
// branches and the loser's cancellation run on one strand of their own,
// whatever the caller runs on. The result is the `||` operator's variant (a
// void task gives std::monostate). When both end by failure (the race was
// cancelled with its caller), the first failure is thrown as it is.
template <class A, class B>
boost::asio::awaitable<detail::RaceResult<A, B>> race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  // A named local: GCC 12 mishandles temporaries inside a co_await expression.
  boost::asio::awaitable<detail::RaceResult<A, B>> both =
      boost::asio::experimental::awaitable_operators::operator||(std::move(a), std::move(b));
  auto boxed = detail::boxed_race(std::move(both));
  std::optional<detail::RaceResult<A, B>> r;
  try {
    r = co_await on_own_strand(std::move(boxed));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
  co_return std::move(*r);
}

}  // namespace kestrune::core::runtime

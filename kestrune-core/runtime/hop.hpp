#pragma once
// Awaiting a child task that runs on a strand of its own, with the caller's
// cancellation handed over safely.
//
// Asio's own co_spawn(strand, child, use_awaitable) hands a cancellation to
// the child's strand by posting a raw pointer to a signal kept in the
// caller's cancellation slot, and the caller clears that slot as soon as the
// child's result resumes it: a cancellation that meets the child's end lands
// in freed memory. Here the signal belongs to a state that the caller's slot,
// every hand-over in flight and the child's completion share, and it is
// emitted on the child's strand only, and only while the child runs.
//
// The rule: every child awaited on another strand or executor goes through
// run_on (or on_own_strand), and every race of tasks runs inside one hop
// (race.hpp).
//
//   auto looking_up = resolve(name);
//   auto found = co_await run_on(blocking_executor(), std::move(looking_up));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace kestrune::core::runtime {

namespace detail {

template <class T>
using HopTask = boost::asio::awaitable<T>;

struct HopState {
  // The child's own signal: emitted on the child's strand only (signals are
  // not thread-safe) and never once the child has ended.
  boost::asio::cancellation_signal signal;
  bool ended = false;  // read and written on the child's strand only
};

// Sits in the caller's slot; it may run after the child ended, or be dropped
// before a hand-over it posted arrives: the shared state outlives both.
template <class Strand>
struct HopForward {
  HopForward(std::shared_ptr<HopState> s, Strand st) : state(std::move(s)), strand(std::move(st)) {}
  std::shared_ptr<HopState> state;
  Strand strand;
  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::post(strand, [s = state, type] {
      if (!s->ended) s->signal.emit(type);
    });
  }
};

template <class T>
struct HopSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct HopSignature<void> {
  using type = void(std::exception_ptr);
};

template <class Strand>
struct HopStart {
  Strand strand;

  template <class Handler, class T>
  void operator()(Handler handler, HopTask<T> child) const {
    auto state = std::make_shared<HopState>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<HopForward<Strand>>(state, strand);
    // The caller's executor stays busy while the child runs (a test's
    // io_context must not run out of work meanwhile).
    auto back = boost::asio::prefer(boost::asio::get_associated_executor(handler, strand),
                                    boost::asio::execution::outstanding_work.tracked);
    // Completes on the child's strand (no executor of its own), so `ended`
    // is set in order with every hand-over; then the caller resumes on its own.
    auto done = [state, back, h = std::move(handler)](std::exception_ptr e, auto&&... value) mutable {
      state->ended = true;
      boost::asio::dispatch(back, [h = std::move(h), e, ... v = std::move(value)]() mutable {
        std::move(h)(e, std::move(v)...);
      });
    };
    boost::asio::co_spawn(strand, std::move(child), boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  }
};

}  // namespace detail

// Runs `child` on a new strand over `ex` and answers its result (or throws
// what it threw). A cancellation of the caller reaches the child while it runs.
template <class T>
boost::asio::awaitable<T> run_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> child) {
  auto strand = boost::asio::make_strand(ex);
  const detail::HopStart<decltype(strand)> start{strand};
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, typename detail::HopSignature<T>::type>(
        start, boost::asio::use_awaitable, std::move(child));
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   typename detail::HopSignature<T>::type>(
        start, boost::asio::use_awaitable, std::move(child));
  }
}

// Runs `child` on a strand of its own over the caller's executor. A strand
// over the caller's strand stays in order with it.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> child) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    co_await run_on(ex, std::move(child));
  } else {
    co_return co_await run_on(ex, std::move(child));
  }
}

}  // namespace kestrune::core::runtime

#pragma once
// The wait of the primitives that wake every waiter at once (broadcast,
// watch): a state with a lock `mu` and a list `waiters`, and a check that
// answers a value once there is one. Every wake checks again, so no grant
// needs handing back when a wait is abandoned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrune-core/runtime/wait_slot.hpp"

namespace kestrune::core::runtime::detail {

// `ready` runs under `s.mu` and answers an optional: the result when set,
// otherwise the task parks on `s.waiters` until woken. Both are borrowed: the
// caller awaits at once and keeps them alive. Taken by value they become
// temporaries with destructors inside the caller's co_await, which GCC 12
// mishandles (the state was freed under a waiting receiver).
template <class State, class Ready>
auto wait_on_list(State& s, Ready& ready)
    -> boost::asio::awaitable<typename std::invoke_result_t<Ready&>::value_type> {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::scoped_lock lock(s.mu);
      if (auto result = ready()) co_return std::move(*result);
      w = make_waiter(ex);
      s.waiters.push_back(w);
    }
    OnAbandon abandon([&] {
      std::scoped_lock lock(s.mu);
      std::erase(s.waiters, w);
    });
    co_await wait_on(w);
    abandon.disarm();
  }
}

}  // namespace kestrune::core::runtime::detail

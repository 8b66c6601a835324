#pragma once
// Loops that must not keep their owner alive (a node's receive loop and
// heartbeat): each round waits holding nothing, then takes a strong reference
// for the body only, and the loop ends once the owner is gone.
//
//   spawn_weak_loop(ex, std::weak_ptr(node),
//       [&clock] { return tick(clock, 10s); },                 // Task<bool>: false ends
//       [](std::shared_ptr<Node> n) { return n->heartbeat(); }); // Task<bool>: false ends

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <utility>

#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::core::runtime {

template <class T, class Wait, class Body>
Task<> weak_loop(std::weak_ptr<T> weak, Wait wait, Body body) {
  while (!weak.expired()) {
    if (!co_await wait()) co_return;
    auto strong = weak.lock();
    if (!strong) co_return;
    if (!co_await body(std::move(strong))) co_return;
  }
}

template <class T, class Wait, class Body>
void spawn_weak_loop(const Executor& ex, std::weak_ptr<T> weak, Wait wait, Body body,
                     std::string_view name = "weak loop") {
  spawn(ex, weak_loop(std::move(weak), std::move(wait), std::move(body)), name);
}

}  // namespace kestrune::core::runtime

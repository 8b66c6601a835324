/*
 * Wraps a coroutine's result in an optional and spawns it on a runtime as a future, which
 * finish_within then waits for. launch_on and finish_within belong together: the first returns the
 * future that the second empties.
 */
#pragma once
// Nodes on 127.0.0.1 made from a one-byte seed, and tasks run to their end
// on a runtime within a time limit, for the tests of sessions between nodes.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrune-core/connection/node.hpp"
#include "kestrune-core/crypto/primitives.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/runtime.hpp"

namespace kestrune::app::testing {

// An optional can be default-constructed even when T cannot, so such a T can still pass through
// co_spawn and a future. It is filled whenever the task returns; an exception goes on to the
// caller instead.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// A node on 127.0.0.1 whose X25519 secret is `seed` in every byte, with
// 127.0.0.1:`relay_port` as its relay.
inline std::shared_ptr<core::connection::Node> bind_seeded_node(const std::string& name, std::uint8_t seed,
                                                                std::uint16_t relay_port, core::runtime::Runtime& rt) {
  core::crypto::X25519Key secret;
  // The seed fixes the whole identity, so two nodes that talk to each other need different seeds.
  secret.fill(seed);
  const auto pub = core::crypto::x25519_public(secret);
  core::connection::NodeIdentity id{};
  // The identity is the 32 secret bytes followed by the 32 public bytes.
  std::copy(secret.begin(), secret.end(), id.begin());
  std::copy(pub.begin(), pub.end(), id.begin() + 32);
  // Port 0 lets the system pick a free port; callers read it from the node's local address.
  auto node = core::connection::Node::bind(name, {}, core::connection::SocketAddress::loopback_v4(0),
                                           core::connection::SocketAddress::loopback_v4(relay_port), id,
                                           core::connection::NetworkMode::Auto,
                                           core::connection::NodeContext{.runtime = &rt});
  if (!node) throw std::runtime_error("bind failed: " + node.error().message());
  return node.value();
}

// The task gets a strand of its own, so its steps do not overlap on a runtime with several
// workers.
template <class T>
std::future<std::optional<T>> launch_on(core::runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(core::runtime::executor(rt)), as_optional(std::move(task)),
                               boost::asio::use_future);
}

// Call it once per future, since get() empties it; get() also rethrows the task's exception. A
// timeout does not cancel the task.
template <class T>
T finish_within(std::future<std::optional<T>>& f, std::chrono::milliseconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task did not finish in time");
  }
  return std::move(*f.get());
}

}  // namespace kestrune::app::testing

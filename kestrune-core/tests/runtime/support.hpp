#pragma once
// Deterministic driving of tasks: one io_context run by the test thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace kestrune::core::runtime::testing {

// Runs every handler that is ready, and what they make ready, until nothing is left to do now.
inline void settle(boost::asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

// Spawns a coroutine lambda and rethrows its failure in the test.
template <class F>
void start(boost::asio::io_context& ctx, F f) {
  boost::asio::co_spawn(ctx, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace kestrune::core::runtime::testing

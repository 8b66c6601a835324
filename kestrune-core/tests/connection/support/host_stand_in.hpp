#pragma once
// A stand-in for the host's connection task, as far as admission sees it: it
// takes a session from the node's incoming queue and waits for the caller to
// be accepted (its authentication) until a deadline; a caller not accepted by
// then is released, and its admission slot goes back to the node.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "kestrune-core/connection/session.hpp"
#include "kestrune-core/runtime/clock.hpp"
#include "kestrune-core/runtime/deadline.hpp"
#include "kestrune-core/runtime/notify.hpp"

namespace kestrune::core::connection::testing {

// The host's password proof waits 15 s.
inline constexpr std::chrono::seconds kHostAuthDeadline{15};

// True when `accepted` came in time; otherwise the session is released.
inline boost::asio::awaitable<bool> accept_or_release(Session& session, runtime::Clock& clock,
                                                      runtime::Notify& accepted,
                                                      std::chrono::nanoseconds deadline = kHostAuthDeadline) {
  const auto won = co_await runtime::with_timeout(clock, deadline, accepted.notified());
  if (won == runtime::Winner::Operation) co_return true;
  co_await session.release();
  co_return false;
}

}  // namespace kestrune::core::connection::testing

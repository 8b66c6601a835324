#pragma once
// An accepted session from its Ok to its end: its places in the session
// tables, its stream's parts and every handler its serve loop calls.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "app/host/device_membership.hpp"
#include "app/host/serve_connection.hpp"
#include "app/host/session_event.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

// What the decision hands on; the inputs and the clock outlive the session.
struct AcceptedSession {
  const ConnectionInputs* in = nullptr;
  std::shared_ptr<core::connection::Session> session;
  std::shared_ptr<state::AppState> st;
  core::runtime::Clock* clock = nullptr;
  bool view_only = false;
  bool files_blocked = false;
  std::optional<MembershipRecord> membership;
  EventEmitter emit;
};

boost::asio::awaitable<void> serve_accepted(AcceptedSession a);

}  // namespace kestrune::app::host

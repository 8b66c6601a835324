#pragma once
// The page events of the host's online state.

#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

// The node's UDP port as a number; 0 once the node stopped.
inline constexpr std::string_view kNodePortEvent = "node-port";
// The device id text after the relay gave a new one.
inline constexpr std::string_view kNodeIdEvent = "node-id";
// Null: the relay refused a re-registration for its protocol version.
inline constexpr std::string_view kNodeVersionErrorEvent = "node-version-error";

// Through the state's emit hook, else to every window; failures are dropped.
void emit_online_event(const shell::AppHandle& app, const state::AppState& state, std::string_view event,
                       const core::json::Value& payload);

}  // namespace kestrune::app::host

#pragma once
// Taking the host's network presence down: the port mapping, the accept loop,
// every host connection task and the node. LAN discovery keeps running.

#include <memory>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::host {

inline constexpr std::string_view kGoOfflineLog = "go_offline: signed out, the node stopped";

// Aborts the accept loop and the host tasks, awaits each (twice, for tasks
// added meanwhile), then takes the node out. The node port is left as it is.
core::runtime::Task<> stop_node(std::shared_ptr<state::AppState> state);

// stop_node, then the node port 0 and "node-port" 0. Waits its turn behind
// any going online or offline in progress.
core::runtime::Task<> take_offline(shell::AppHandle app, std::shared_ptr<state::AppState> state);
// The same for a caller that already holds the state's online lock.
core::runtime::Task<> take_offline_locked(shell::AppHandle app, std::shared_ptr<state::AppState> state);

// The sign-out's step: take_offline, then the INFO record.
core::runtime::Task<> go_offline(shell::AppHandle app);

}  // namespace kestrune::app::host

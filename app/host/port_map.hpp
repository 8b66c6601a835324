#pragma once
// The host's port mapping: whether the settings allow it, the one mapping
// task of the online node in AppState's port_map_slot, the refresh at every
// network change, and the status the page asks for.

#include <functional>
#include <memory>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "kestrune-core/portmap/controller.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}
namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::netwatch {
class Subscription;
}

namespace kestrune::app::host::port_map {

inline constexpr std::string_view kPortMapEnv = "KESTRUNE_PORTMAP";

// How a task is started; the real one by default (tests point it at fakes).
using Starter = std::function<core::portmap::PortMapHandle(std::shared_ptr<core::connection::Node>)>;
void set_starter(Starter starter);

// `port_mapping` on, `network_mode` not relay-only, then KESTRUNE_PORTMAP
// not exactly "0" (read only when the settings allow it).
bool enabled(const state::AppState& st, const core::fs::EnvLookup& env);

// Starts a task for `node` in place of any other (which is cancelled without
// a deletion); nothing when disabled. Never waits.
void apply_setting(const shell::AppHandle& app, const std::shared_ptr<state::AppState>& st,
                   std::shared_ptr<core::connection::Node> node);
// Takes the task out and awaits its stop (its deletion, at most 3 s).
core::runtime::Task<> stop(std::shared_ptr<state::AppState> st);
// After a settings save: starts or stops the task to match.
core::runtime::Task<> sync_with_config(shell::AppHandle app, std::shared_ptr<state::AppState> st);
// The status of the task in the slot; none without one.
std::optional<core::portmap::Status> status(const state::AppState& st);
// What the network-change task runs: at each change `changes` sees, whatever
// task the slot of `st` holds then gets a fresh attempt. Holds only the slot;
// never ends.
core::runtime::Task<> refresh_on_changes(const state::AppState& st, netwatch::Subscription changes);
// The number of network-change tasks started in this process (0 or 1).
int network_change_tasks_started();

void register_commands(commands::Registry& registry);

}  // namespace kestrune::app::host::port_map

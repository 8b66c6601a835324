/*
 * Sends an online event to the emit hook when one is set, otherwise to every window of the shell.
 */
#include "app/host/online_events.hpp"

#include "app/host/online_hooks.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::host {

void emit_online_event(const shell::AppHandle& app, const state::AppState& state, std::string_view event,
                       const core::json::Value& payload) {
  // Copied out so the hook runs after `with` has returned.
  EmitEvent emit = state.host_hooks->with([](const HostHooks& h) { return h.emit; });
  if (emit) {
    emit(event, payload);
  } else {
    shell::emit_all(app, event, payload);
  }
}

}  // namespace kestrune::app::host

#pragma once
// What the setup steps, the hooks and the commands reach the running
// application through: the shell and its windows, the bridge for events, the
// constant context and the managed states.

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"
#include "app/state/state_manager.hpp"
#include "kestrune-core/fs/paths.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

struct AppHandle {
  platform::webview::Shell* shell = nullptr;
  Bridge* bridge = nullptr;
  const AppContext* context = nullptr;
  state::StateManager* states = nullptr;
  core::fs::EnvLookup env = core::fs::process_env;
  // The command line, the program path first.
  std::vector<std::string> args;
};

// Show, unminimise and focus the window "main", each error ignored; nothing
// without the window. Safe from any thread.
void show_main_window(const AppHandle& app);

// A left click on the tray: hides "main" when it reports visible, else shows it.
void toggle_main_window(const AppHandle& app);

// Emit to all windows, the error ignored.
void emit_all(const AppHandle& app, std::string_view event, const core::json::Value& payload = {});

}  // namespace kestrune::app::shell

#pragma once
// Start-up from the application state to the running event loop: the
// managed states, the plug-ins, the hooks, the context built on its own
// thread, the shell, the setup steps and the loop.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/shell/asset_table.hpp"
#include "app/shell/bridge.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/termination.hpp"
#include "app/shell/window_events.hpp"
#include "platform/instance.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kRunFailed = "error while running Kestrune";
inline constexpr std::string_view kPageLoad = "page load";
inline constexpr std::string_view kPluginSetUp = "plug-in set up";
inline constexpr std::string_view kDragEnterEvent = "kestrune://drag-enter";
inline constexpr std::string_view kDragOverEvent = "kestrune://drag-over";
inline constexpr std::string_view kDragDropEvent = "kestrune://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "kestrune://drag-leave";

using ShellFactory = std::function<Result<std::unique_ptr<platform::webview::Shell>, std::string>()>;

struct StartInputs {
  std::vector<std::string> args;
  core::fs::EnvLookup env = core::fs::process_env;
  const AssetTable* assets = nullptr;
  ShellFactory make_shell;
  // Filled by later features; empty ones do nothing.
  std::function<void(state::StateManager&)> manage_account;
  // The application's command dispatcher, made once the shell is built.
  std::function<Dispatcher(const AppHandle&)> make_dispatcher;
  SetupHooks setup;
  WindowEventHooks window_events;
  // Served mode: the pages are served on 127.0.0.1 at this port (0: any).
  std::optional<std::uint16_t> serve_ui_port;
  // Ends the loop on a termination signal once the shell exists.
  TerminationWatch* termination = nullptr;
};

// Runs the shell until the application exits; answers the exit code. The
// states and the shell live until the process ends (threads started here
// keep using them).
int start_shell(StartInputs in, std::unique_ptr<state::StateManager> states, platform::instance::ShowListener show);

// The page-load logger and the file drag-and-drop events, as the shell's hooks call them.
void log_page_load(const std::string& label, const std::string& url, platform::webview::LoadEvent event);
void emit_drag_drop(const AppHandle& app, const std::string& label, const platform::webview::DragDrop& drop);

}  // namespace kestrune::app::shell

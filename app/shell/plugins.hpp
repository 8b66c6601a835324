#pragma once
// The plug-in commands the pages use: the window operations and queries,
// events, the application's name, version and identifier, the process
// restart; the updater and notifications until they are built.

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/bridge.hpp"
#include "app/shell/context.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kUpdaterUnavailable = "the updater is not available in this build";
inline constexpr std::string_view kNoSuchWindow = "window not found";

// Plug-ins in the order the shell sets them up.
inline constexpr std::string_view kPluginOrder[] = {"process", "notification", "deep-link", "updater"};

struct PluginContext {
  platform::webview::Shell* shell = nullptr;
  Bridge* bridge = nullptr;
  const AppContext* context = nullptr;
  // The command line, for the restart.
  std::vector<std::string> args;
};

// Runs one plug-in command on the main thread and replies once.
void route_plugin_command(const PluginContext& pc, const Call& call, const Reply& reply);

std::string not_available_text(std::string_view command);

}  // namespace kestrune::app::shell

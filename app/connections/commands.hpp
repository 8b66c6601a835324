#pragma once
// The commands of the connection list, the received-files folder and the
// file dialog.

#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::connections {

inline constexpr std::string_view kNoShellText = "no window shell";
inline constexpr std::string_view kPickUnansweredText = "the file dialog ended without an answer";

void register_connection_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::connections

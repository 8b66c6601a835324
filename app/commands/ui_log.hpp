#pragma once
// The pages' own lines in the application's log.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kUiLogTarget = "kestrune_app::commands";
// Characters (scalar values) of a page's line that reach the log.
inline constexpr std::size_t kUiLogLimit = 2000;

// Writes "ui: <msg>" with the window's label: WARN for the level "error"
// exactly, INFO for any other. Invalid UTF-8 is repaired before the cut.
void write_ui_log(std::string_view window, std::string_view level, std::string_view msg);

void register_ui_log_command(Registry& registry);

}  // namespace kestrune::app::commands

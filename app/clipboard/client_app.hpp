#pragma once
// The viewer clipboard's ties to the application: its events to every
// window, the play session table's view-only flag, and its two commands.

#include "app/clipboard/client.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::clipboard {

ClipApp clip_app(const shell::AppHandle& app);
void register_clip_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::clipboard

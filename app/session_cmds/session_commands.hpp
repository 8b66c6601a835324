#pragma once
// The commands that act on a running play session: its stream controls,
// the viewer program's restart for a codec switch, screen adaptation, key
// frames, the overlay and pacing orders, chat, the reverse play and privacy
// requests, and clipboard text.

#include "app/session_cmds/renderer_restart.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::session_cmds {

// `env` is what the restarts reach outside themselves (tests replace it).
void register_session_commands(commands::Registry& registry, shell::AppHandle app, RestartEnvironment env = {});

}  // namespace kestrune::app::session_cmds

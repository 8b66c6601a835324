#pragma once
// The terminal window of a play session ("terminal-" and the session id).

#include <cstdint>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::remote_terminal {

// The window "terminal-<id>" was destroyed: its remote terminal and its
// terminal-only session end. Never fails; an unknown id is ignored.
void window_closed(const shell::AppHandle& app, std::uint64_t id);

}  // namespace kestrune::app::remote_terminal

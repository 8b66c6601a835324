#pragma once
// The terminal window of a session ("terminal-" and the session id), on the
// one page with a role script that names the session and its peer.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::remote_terminal {

inline constexpr std::string_view kWindowTarget = "kestrune_app::remote_terminal";
inline constexpr std::string_view kWindowFailed = "terminal window failed to open";
inline constexpr int kWindowWidth = 860;
inline constexpr int kWindowHeight = 540;
inline constexpr int kWindowMinWidth = 480;
inline constexpr int kWindowMinHeight = 300;

std::string terminal_window_label(std::uint64_t id);

// On the main thread: brings the session's window forward, else builds it.
// A failure is logged only.
void open_window(const shell::AppHandle& app, std::uint64_t id, std::string peer, bool standalone);

// The window "terminal-<id>" was destroyed: a play session's terminals
// close (the session goes on), a terminal-only session ends. Never fails; an
// unknown id is ignored.
void window_closed(const shell::AppHandle& app, std::uint64_t id);

void register_window_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::remote_terminal

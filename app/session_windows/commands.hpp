#pragma once
// Detaching a play session into a window of its own, putting it back, and
// closing that window (which ends the session).

#include <cstdint>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::session_windows {

inline constexpr std::string_view kNotDetachable = "Session is not available to detach";
inline constexpr std::string_view kAlreadyWindowed = "Session already has a window";
inline constexpr std::string_view kWrongWindow = "Wrong session window";
inline constexpr std::string_view kWindowClosed = "Session window has closed";
inline constexpr std::string_view kClosing = "Session is closing";
inline constexpr std::string_view kNoMainWindow = "Main window is unavailable";
inline constexpr std::string_view kWindowUnavailable = "Session window is unavailable";

inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 640;
inline constexpr int kWindowMinHeight = 400;

// "Kestrune — " and the session's name from the detach payload.
std::string window_title(const core::json::Value& payload);

// The five commands, and the close task behind every close of a session
// window (the window event handler's forget_window(label) starts it).
void register_commands(commands::Registry& registry, const shell::AppHandle& app);

// The close task: the video back to the main window, the session stopped,
// "play-ended" to every page, the window destroyed; nothing is reported.
core::runtime::Task<> close_session_task(shell::AppHandle app, std::string label, std::uint64_t id);

}  // namespace kestrune::app::session_windows

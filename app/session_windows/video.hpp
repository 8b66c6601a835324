#pragma once
// Moving a play session's video window (the viewer program's child window)
// under another of our windows. The viewer program keeps running and follows
// its new parent by itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_windows {

inline constexpr std::string_view kSessionEnded = "Session ended";
inline constexpr std::string_view kNoOriginalWindow = "Original video window is unavailable";
inline constexpr std::string_view kCannotMoveVideo = "Could not move the native video window";

// With the session's renderer lock held: moves the session's video window
// under `target`. Ok without a viewer program (nothing moves).
Result<void, std::string> reparent_video_window(const shell::AppHandle& app, const state::AppState& state,
                                                std::uint64_t id, platform::webview::Window& target);

// Takes the session's renderer lock (so no viewer program is being started
// meanwhile), then moves the video under `target`.
core::runtime::Task<Result<void, std::string>> move_video(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                           std::uint64_t id,
                                                           std::shared_ptr<platform::webview::Window> target);

}  // namespace kestrune::app::session_windows

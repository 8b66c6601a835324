#pragma once
// The viewer program of a play session learns its codec and source only
// from its SDP file and command line, so a codec switch (and a display,
// window or adaptation change) replaces the program in the same window: the
// old one stopped, a new SDP file, a new program given the session's input
// pipe, told its view again and read by a new status reader.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/play/play_session.hpp"
#include "app/shell/app_handle.hpp"
#include "app/viewer/launch.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

inline constexpr std::string_view kSessionCmdsTarget = "kestrune_app::session_cmds";
inline constexpr std::string_view kRendererRespawned = "renderer respawned for codec switch";
inline constexpr std::string_view kRespawnFailed = "renderer respawn failed after killing old renderer";

// What a restart reaches outside itself: the launch's own seams, and a
// point right after the old program has been stopped (tests end the
// session there).
struct RestartEnvironment {
  play::LaunchEnvironment launch;
  std::function<void()> after_stop;
};

// The lines that tell a program its view: "pace 0|1", then "viewrect x y w h", each with LF; unset members none.
std::vector<std::string> view_state_lines(const play::ViewState& copy_source);

// Each line under the input's lock; a failed one does not stop the next.
void replay_view_state(play::RendererStdin& input, const std::vector<std::string>& lines);

// Never fails; what goes wrong is logged.
core::runtime::Task<void> respawn_renderer(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                           std::uint64_t id, std::string codec, RestartEnvironment env = {});

// Queues the codec change, then restarts the viewer program for it.
core::runtime::Task<Result<void, std::string>> set_play_codec(shell::AppHandle app,
                                                              std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                              std::string codec, RestartEnvironment env = {});

}  // namespace kestrune::app::session_cmds

#pragma once
// Orders for the viewer program's overlay and pacing, written as text lines
// on its standard input: the hint, the banner, toasts and the pacing switch.
// Only the pacing switch is remembered, for a restarted program.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

namespace renderer_command {
struct Pace {
  bool on = false;
};
struct Hint {
  bool engage = false;
};
struct Toast {
  std::string text;
};
struct Banner {
  std::string text;
};
}  // namespace renderer_command

using RendererCommand =
    std::variant<renderer_command::Pace, renderer_command::Hint, renderer_command::Toast, renderer_command::Banner>;

// The command's lines, each ended by LF: a toast's line feeds become
// spaces; a banner's too, then it is trimmed of white space at both ends.
std::vector<std::string> renderer_command_lines(const RendererCommand& command);

// All lines under one holding of the input's lock; a hint's second line
// only when its first went. Nothing when the session or its program is
// missing; a failed write is ignored.
void write_renderer_command(const state::AppState& state, std::uint64_t id, const RendererCommand& command);

// Remembers the switch in the session's view state, then writes it.
void set_frame_pacing(const state::AppState& state, std::uint64_t id, bool on);

}  // namespace kestrune::app::session_cmds

#pragma once
// Keeps native code in step with the page's layout of session views: which
// pane is active, how many panes there are, where a session's picture lies
// in its window (told to the viewer program) and whether the window fills
// the screen.

#include <array>
#include <cstdint>
#include <string_view>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::io_cmds {

inline constexpr std::string_view kSetWindowFullscreen = "set_window_fullscreen";

// Each value times the scale, rounded half away from zero, clamped into i32.
std::array<std::int32_t, 4> scale_view_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                                            double scale);

void register_view_layout_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::io_cmds

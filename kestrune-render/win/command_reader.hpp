#pragma once
// The command reader: standard input as UTF-8 lines, one command each,
// applied in order of arrival to the shared state the other threads read.
// It ends silently at the end of input, at a read error and at a line that
// is not UTF-8; the viewer plays on without commands then.

#include <cstdio>
#include <functional>
#include <string_view>

#include "kestrune-render/win/process_state.hpp"

namespace kestrune::render::win {

inline constexpr std::string_view kCmdBanner = "banner";
inline constexpr std::string_view kCmdToast = "toast";
inline constexpr std::string_view kCmdHint = "hint";
inline constexpr std::string_view kCmdEngaged = "engaged";
inline constexpr std::string_view kCmdFit = "fit";
inline constexpr std::string_view kCmdMaxDelay = "maxdelay";
inline constexpr std::string_view kCmdViewRect = "viewrect";
inline constexpr std::string_view kCmdCursor = "cursor";
inline constexpr std::string_view kCmdCursorImage = "cursorimg";
inline constexpr std::string_view kCmdCursorHide = "cursorhide";

// Where the commands take effect; the process-wide state by default.
struct CommandEffects {
  std::function<void(std::string_view)> set_banner;
  std::function<void(std::string_view)> show_toast;
  std::function<void(std::string_view)> show_hint;
  std::function<void(bool)> set_engaged;
  std::function<void(ScaleMode)> set_scale_mode;
  std::function<void(std::uint64_t)> set_max_delay;  // microseconds, 0: the receiver's default
  std::function<void(const ViewRect&)> set_view_rect;
  std::function<void(float, float)> set_cursor_position;
  std::function<void(std::string_view)> set_cursor_image;
  std::function<void()> hide_cursor;
};

CommandEffects process_command_effects();

// One line without its line feed (a carriage return before it is removed
// here). False when the line is not UTF-8, which ends the reader.
bool apply_command_line(std::string_view line, const CommandEffects& effects);

// Reads `in` line by line until its end, a read error or a line that is not
// UTF-8. Blocks only on `in`.
void run_command_reader(std::FILE* in, const CommandEffects& effects);

}  // namespace kestrune::render::win

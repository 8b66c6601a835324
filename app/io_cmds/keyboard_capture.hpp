#pragma once
// The page's side of the keyboard and mouse capture: which window holds it
// and for which play session (one owner for the process), starting and
// stopping it, engaging it, confining the pointer to the window, and the end
// of a capture when its window goes away.
//
// Lock order: the session table is released before the owner's lock is
// taken; the owner's lock is held across the hook's start and stop, so it
// comes before the hook's own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"

namespace kestrune::app::commands {
class Registry;
class CallingWindow;
}
namespace kestrune::app::play {
struct InputSink;
}

namespace kestrune::app::io_cmds {

inline constexpr std::string_view kIoCmdsTarget = "kestrune_app::io_cmds";
inline constexpr std::string_view kFocusTheSessionWindow = "Focus the session window to take control";
inline constexpr std::string_view kTookControl = "viewer took control of the session";

struct CaptureOwner {
  std::uint64_t play_id = 0;
  std::string label;
  friend bool operator==(const CaptureOwner&, const CaptureOwner&) = default;
};

// The keyboard hook as these commands call it; an empty member calls the
// real hook. Tests put a recording double here.
struct KeyboardHook {
  std::function<void(const shell::AppHandle&, std::shared_ptr<play::InputSink>, bool mouse, std::uint64_t id)> start;
  std::function<void()> stop;
  std::function<void(const shell::AppHandle&)> engage;
};
void set_keyboard_hook(KeyboardHook hook);

// Whether the open window of that label has the input focus; a window whose
// focus cannot be asked has not.
bool window_has_focus(const shell::AppHandle& app, const std::string& label);

// A copy of the owner cell.
std::optional<CaptureOwner> capture_owner();

// A window is going away: the capture it holds ends with it.
void release_window_capture(const std::string& label);

// Another session became active in a window of several panes: a capture
// held for any session but `play_id` ends.
void end_capture_unless(std::uint64_t play_id);

// Tests: the owner cell emptied, the real hook back.
void reset_capture_owner_for_tests();

// The calling window's label, or "" for a call from no window.
std::string label_of(const std::shared_ptr<commands::CallingWindow>& win);

void register_keyboard_capture_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::io_cmds

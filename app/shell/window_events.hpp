#pragma once
// The window-event handler: what closing, destroying, focusing and resizing
// an application window does. The parts that belong to other features (the
// session windows, the keyboard capture, the terminals) come in as hooks,
// filled in one place at start-up (app/window_event_hooks.hpp); an empty
// hook does nothing (and the session registry takes no window).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::shell {

inline constexpr std::string_view kWindowBlurEvent = "window-blur";
inline constexpr std::string_view kTerminalPrefix = "terminal-";
inline constexpr std::string_view kApprovePrefix = "approve-";

struct WindowEventHooks {
  // The session-window registry takes the window (and tears it down itself).
  std::function<bool(const std::string& label)> forget_session_window;
  std::function<bool()> has_session_windows;
  // Whether any window of the application still holds the focus.
  std::function<void(bool any_focused)> keyboard_focus;
  // The native handles of the application's windows, after one gained the
  // focus or went away (the keyboard capture grabs its hotkeys on them).
  std::function<void(std::vector<std::uint64_t> windows)> toplevels_changed;
  // Stops the viewer's keyboard capture when it is bound to this window.
  std::function<void(const std::string& label)> release_keyboard;
  std::function<void(const AppHandle& app, std::uint64_t terminal)> terminal_window_closed;
};

// An optional "+", then decimal digits, at most the largest u64.
std::optional<std::uint64_t> parse_label_number(std::string_view s);

platform::webview::CloseDecision on_close_requested(const AppHandle& app, const WindowEventHooks& hooks,
                                                    platform::webview::Window& window);

void on_window_event(const AppHandle& app, const WindowEventHooks& hooks, platform::webview::Window& window,
                     const platform::webview::WindowEvent& event);

}  // namespace kestrune::app::shell

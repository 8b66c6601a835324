/*
 * Connects the window-event handler to the session-window, keyboard and terminal features by
 * filling a table of callbacks with small forwarding lambdas. A slot that already holds a callback
 * is kept, so a caller can install its own beforehand and a second call changes nothing. The
 * lambdas capture nothing, so the table can be copied or outlive its caller freely.
 */
#include "app/window_event_hooks.hpp"

#include "app/io_cmds/keyboard_capture.hpp"
#include "app/kbdhook/engage.hpp"
#include "app/kbdhook/imp.hpp"
#include "app/remote_terminal/window.hpp"
#include "app/session_windows/registry.hpp"

namespace kestrune::app {

void wire_window_event_hooks(shell::WindowEventHooks& hooks) {
  if (!hooks.forget_session_window) {
    hooks.forget_session_window = [](const std::string& label) { return session_windows::forget_window(label); };
  }
  if (!hooks.has_session_windows) hooks.has_session_windows = [] { return session_windows::has_session_windows(); };
  if (!hooks.keyboard_focus) hooks.keyboard_focus = [](bool any) { kbdhook::on_app_focus_changed(any); };
  if (!hooks.toplevels_changed) {
    hooks.toplevels_changed = [](std::vector<std::uint64_t> windows) { kbdhook::set_app_toplevels(std::move(windows)); };
  }
  if (!hooks.release_keyboard) {
    hooks.release_keyboard = [](const std::string& label) { io_cmds::release_window_capture(label); };
  }
  if (!hooks.terminal_window_closed) {
    hooks.terminal_window_closed = [](const shell::AppHandle& app, std::uint64_t id) {
      remote_terminal::window_closed(app, id);
    };
  }
}

}  // namespace kestrune::app

#pragma once
// Which play sessions are shown in a window of their own, which of those
// windows are closing, and the lookups the rest of the application uses to
// find the window of a session. The registries are process-wide; their locks
// are leaf locks, never held across a wait or together.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"

namespace kestrune::app::session_windows {

inline constexpr std::string_view kSessionPrefix = "session-";
inline constexpr std::string_view kFilesPrefix = "files-";

// "session-" and the id.
std::string session_label(std::uint64_t id);
// The id of a session label: an optional "+", one or more digits, within u64.
std::optional<std::uint64_t> session_id_from_label(std::string_view label);

// --- detached sessions: id -> the page's payload ---
// False when the id was already detached (the payload is left as it was).
bool detached_insert(std::uint64_t id, core::json::Value payload);
std::optional<core::json::Value> detached_remove(std::uint64_t id);
std::optional<core::json::Value> detached_payload(std::uint64_t id);
bool is_detached(std::uint64_t id);

// --- sessions whose window is being closed ---
// False when the id was already in the set.
bool closing_insert(std::uint64_t id);
bool closing_remove(std::uint64_t id);
bool is_closing(std::uint64_t id);

// Held from start to end by every detach, reattach and session-window close,
// always the first lock they take.
core::runtime::AsyncMutex& window_ops_lock();

// "session-<id>" while the session is detached, else "main" (also for an id
// that names no session). Any thread.
std::string window_label_for_session(std::uint64_t id);
// True while any session is detached. Any thread.
bool has_session_windows();

// The open window with that label, or none.
std::shared_ptr<platform::webview::Window> live_window(const shell::AppHandle& app, std::string_view label);

// Main thread: a close request (not a destroy, so the window's own close
// handling runs) to "terminal-<id>" / "files-<id>" when open; errors dropped.
void close_terminal_window(const shell::AppHandle& app, std::uint64_t id);
void close_files_window(const shell::AppHandle& app, std::uint64_t id);

struct ForgetHooks {
  // Stops the keyboard and mouse capture when this window started it.
  std::function<void(const std::string& label)> stop_capture_for_window;
  // Starts the session window's close task (nothing waits for it).
  std::function<void(const std::string& label, std::uint64_t id)> start_close_task;
};

// The window-event handler's question on a close request: true when the
// registry takes the window (the close is prevented and the close task tears
// it down). Without a close task to start, the registry takes no window, so
// the shell closes it as usual.
bool forget_window(const std::string& label, const ForgetHooks& hooks);
// The same with the session window's own hooks (the window-event handler's entry).
bool forget_window(const std::string& label);
// The hooks forget_window(label) uses, set once the session window commands
// are registered; until then the registry takes no window.
void set_forget_hooks(ForgetHooks hooks);

}  // namespace kestrune::app::session_windows

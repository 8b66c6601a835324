#pragma once
// Engagement: whether captured input goes to the host. Begins with a click
// into the video, a page's request or a capture start; ends with the focus
// leaving the application, the release hotkeys, a full or closed queue, and
// a stop. While engaged the cursor is confined to the session's monitor.

#include <cstdint>
#include <optional>

#include "app/shell/app_handle.hpp"
#include "platform/window_tree.hpp"

namespace kestrune::app::kbdhook {

// Any thread but the capture threads; nothing without a sink, nor while it
// flushes or its queue is closed.
void engage(const shell::AppHandle& app);

// Main thread: whether some application window has the focus.
void on_app_focus_changed(bool focused);

// The cursor confined to the whole monitor of the session's window (on), or freed.
void confine_to_window(const shell::AppHandle& app, bool on);
// Clips again to the stored rectangle (another program may have removed it).
void reapply_clip();
void unclip_cursor();
// The rectangle last clipped to, or none.
std::optional<platform::window_tree::ScreenRect> clip_record();

// Resume memory, under its own lock (never together with the capture lock).
// At a start: whether to engage at once, recorded with the session.
bool resume_on_start(std::uint64_t session_id);
// At a stop: whether the capture was engaged.
void resume_on_stop(bool was_engaged);
void resume_reset();

}  // namespace kestrune::app::kbdhook

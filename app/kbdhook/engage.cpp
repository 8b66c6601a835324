/*
 * Moves captured input between engaged and released, and keeps the cursor clipped while it is
 * engaged. engage enables the sink, sets the flag, then confines the cursor and announces the
 * change; on_app_focus_changed undoes this when another program takes the focus. Three separate
 * mutexes guard the capture state, the clip rectangle and the resume memory. The mouse hook
 * reapplies the clip with the capture lock held, so code here must not take the capture lock while
 * holding the clip's.
 */
#include "app/kbdhook/engage.hpp"

#include <mutex>
#include <utility>

#include "app/kbdhook/imp.hpp"
#include "app/play/play_session.hpp"
#include "app/session_windows/registry.hpp"
#include "kestrune-core/log/log.hpp"
#include "platform/pointer_clip.hpp"
#include "platform/webview.hpp"

namespace kestrune::app::kbdhook {

namespace log = core::log;
namespace tree = platform::window_tree;

namespace {

struct Resume {
  std::mutex mu;
  bool present = false;            // guarded by mu
  std::uint64_t session_id = 0;    // guarded by mu
  // Set at a start to the decision made there, and overwritten at a stop with the actual state.
  bool was_engaged = false;        // guarded by mu
};

Resume& resume() {
  static Resume r;
  return r;
}

struct Clip {
  std::mutex mu;
  std::optional<tree::ScreenRect> rect;  // guarded by mu
};

Clip& clip() {
  static Clip c;
  return c;
}

void emit(const shell::AppHandle& app, std::string_view event) { shell::emit_all(app, event, core::json::Value()); }

}  // namespace

// Session 7 stopped while engaged resumes engaged when 7 starts again. Starting 8 in between
// returns false without auto_engage and overwrites the record, so a later start of 7 is released
// too.
bool resume_on_start(std::uint64_t session_id) {
  auto& r = resume();
  std::scoped_lock hold(r.mu);
  const bool now = auto_engage.load() || (r.present && r.session_id == session_id && r.was_engaged);
  r.present = true;
  r.session_id = session_id;
  r.was_engaged = now;
  return now;
}

void resume_on_stop(bool was_engaged) {
  auto& r = resume();
  std::scoped_lock hold(r.mu);
  r.was_engaged = was_engaged;
}

void resume_reset() {
  auto& r = resume();
  std::scoped_lock hold(r.mu);
  r.present = false;
  r.session_id = 0;
  r.was_engaged = false;
}

// Does its work in two parts: the flags change under the locks, the rest follows without them
// because confine_to_window takes the capture lock itself.
void engage(const shell::AppHandle& app) {
  {
    std::scoped_lock hold(capture_lock());
    auto& state = capture_state();
    if (!state.sink) return;
    {
      auto& sink = *state.sink;
      std::scoped_lock sink_hold(sink.mu);
      if (sink.flushing || !sink.queue || sink.queue.is_closed()) return;
      sink.enabled = true;
    }
    // Already engaged: the sink is enabled again, but nothing is announced twice.
    if (engaged.exchange(true)) return;
  }
  platform::hooks::refresh_grabs();
  log::info(kTarget, "kbd capture ENGAGED");
  confine_to_window(app, true);
  emit(app, "kbd-engaged");
}

void on_app_focus_changed(bool focused) {
  log::info(kTarget, "app focus changed", {{"focused", focused}});
  if (!focused) {
    auto& t = tree::os_window_tree();
    // Returns before app_focused is stored, so the hotkeys that depend on it keep working.
    if (auto owner = t.foreground_root_process(); owner && *owner == t.this_process()) {
      log::debug(kTarget, "focus moved within our own window tree — keeping engagement");
      return;
    }
  }
  app_focused.store(focused);
  if (sticky_engagement.load() || focused || !engaged.load()) return;
  std::optional<shell::AppHandle> app;
  {
    std::scoped_lock hold(capture_lock());
    app = capture_state().app;
  }
  if (!app) {
    engaged.store(false);
    return;
  }
  {
    std::scoped_lock hold(capture_lock());
    // The lock was dropped since the first check, so another thread may have released the capture
    // and announced it already.
    if (!engaged.load()) return;
    release_held(capture_state(), false);
  }
  log::info(kTarget, kCaptureReleased);
  confine_to_window(*app, false);
  emit(*app, "kbd-released");
}

void confine_to_window(const shell::AppHandle& app, bool on) {
  if (!on) {
    {
      std::scoped_lock hold(clip().mu);
      // The record goes before the unclip, so a later reapply_clip finds nothing to restore.
      clip().rect.reset();
    }
    {
      std::scoped_lock hold(capture_lock());
      capture_state().window.reset();
    }
    platform::pointer_clip::os_pointer_clip().unclip();
    return;
  }
  std::uint64_t session_id = 0;
  {
    std::scoped_lock hold(capture_lock());
    session_id = capture_state().session_id;
  }
  // The registry and the window are looked up outside the capture lock: they take locks of their own.
  auto window = session_windows::live_window(app, session_windows::window_label_for_session(session_id));
  if (!window) return;
  auto handle = window->native_handle();
  if (!handle) return;
  {
    std::scoped_lock hold(capture_lock());
    capture_state().window = *handle;
  }
  // The engaged grab moves to the session's window.
  platform::hooks::refresh_grabs();
  auto monitor = tree::os_window_tree().monitor_rect_nearest(*handle);
  if (!monitor || monitor->empty()) return;
  std::scoped_lock hold(clip().mu);
  // Recorded and applied under one lock, so reapply_clip and unclip_cursor cannot come between the
  // two.
  clip().rect = *monitor;
  platform::pointer_clip::os_pointer_clip().clip(*monitor);
}

void reapply_clip() {
  std::scoped_lock hold(clip().mu);
  if (clip().rect) platform::pointer_clip::os_pointer_clip().clip(*clip().rect);
}

void unclip_cursor() {
  std::scoped_lock hold(clip().mu);
  clip().rect.reset();
  platform::pointer_clip::os_pointer_clip().unclip();
}

std::optional<tree::ScreenRect> clip_record() {
  std::scoped_lock hold(clip().mu);
  return clip().rect;
}

}  // namespace kestrune::app::kbdhook

/*
 * Moves a viewer program's native window from one parent window to another. move_video waits for
 * the session's renderer lock and calls reparent_video_window, which finds the window by process
 * id among the children of the current parent. The session's video_parent remembers the new
 * parent, and the next move starts its search there.
 */
#include "app/session_windows/video.hpp"

#include <optional>

#include "app/play/play_session.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/launch.hpp"
#include "platform/window_reparent.hpp"

namespace kestrune::app::session_windows {

namespace reparent = platform::window_reparent;

Result<void, std::string> reparent_video_window(const shell::AppHandle& app, const state::AppState& state,
                                                std::uint64_t id, platform::webview::Window& target) {
  // Both handles are asked before the table is locked: a window's answer
  // comes from the main thread, which may itself be waiting for the table.
  auto target_handle = target.native_handle();
  const std::optional<std::uint64_t> main_handle = main_window_hwnd(app);
  return state.sessions->with([&](const state::ViewerSessions& table) -> Result<void, std::string> {
    auto it = table.find(id);
    if (it == table.end() || !it->second) return err(std::string(kSessionEnded));
    play::PlaySession& s = *it->second;
    // Tested before the target's handle, so a target without one is no error when there is nothing
    // to move.
    if (!s.viewer_program || !s.viewer_program->process) return {};
    if (!target_handle) return err(target_handle.error());
    // While video_parent is empty the video is looked for under the main window.
    const std::optional<std::uint64_t> current = s.video_parent ? s.video_parent : main_handle;
    if (!current) return err(std::string(kNoOriginalWindow));
    const std::uint32_t pid = s.viewer_program->process->id();
    auto& os = reparent::os_reparent();
    auto children = os.children_of(*current);
    bool moved = false;
    if (children) {
      for (const auto& child : *children) {
        if (child.process != pid) continue;
        // A child that refuses the move does not end the search; the next one of the same process
        // is tried.
        if (os.reparent(child.window, *target_handle)) {
          moved = true;
          break;
        }
      }
    }
    if (!moved) return err(std::string(kCannotMoveVideo));
    // Set after success alone, so a failed move leaves the next search at the old parent.
    s.video_parent = *target_handle;
    return {};
  });
}

core::runtime::Task<Result<void, std::string>> move_video(shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                                           std::uint64_t id,
                                                           std::shared_ptr<platform::webview::Window> target) {
  auto lock = play::with_session(*state, id, [](play::PlaySession& s) { return s.renderer_lock; });
  if (!lock || !*lock) co_return err(std::string(kSessionEnded));
  auto held = co_await (*lock)->acquire();
  // The session can end during the wait above, so it is looked up again by id.
  auto moved = reparent_video_window(app, *state, id, *target);
  // The moved window fills its new parent at once; the viewer program keeps it so.
  if (moved) target->fill_child_windows();
  co_return moved;
}

}  // namespace kestrune::app::session_windows
